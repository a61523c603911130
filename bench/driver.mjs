// Runs every measurement in one go and writes a summary JSON file (then the Markdown report).
// Meant to run inside a loopback-only network namespace with a private /tmp (see run.sh).
//
//   node driver.mjs --binary PATH --startclock PATH --floorrelay PATH --out results/STAMP.json
//
// Environment: BENCH_REPS (repetitions, 5), BENCH_SECONDS (length of one load run, 2),
// BENCH_START_REPS (starts timed per service, 5), BENCH_SERVERS (servers in the scale test, 50),
// BENCH_ONLY (which parts: startup,load,remote,scale,big,churn).
import { writeFileSync, readFileSync, mkdtempSync } from 'node:fs';
import { spawn } from 'node:child_process';
import os from 'node:os';
import { join } from 'node:path';
import { request, until } from './lib/http.mjs';
import { wrk } from './lib/wrk.mjs';
import { cpuOfDescendants, memoryOf, run, sleep, startGroup, endGroup } from './lib/proc.mjs';
import { prepareOurs, prepareHub, everythingServer, everythingHttp, fixtureServer, paths } from './lib/targets.mjs';
import { writeReport } from './report.mjs';

function option(name) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : undefined;
}
const binary = option('--binary');
const startclock = option('--startclock');
const floorrelay = option('--floorrelay');
const out = option('--out');
const reps = Number(process.env.BENCH_REPS ?? 5);
const seconds = Number(process.env.BENCH_SECONDS ?? 2);
const startReps = Number(process.env.BENCH_START_REPS ?? 5);
const scaleServers = Number(process.env.BENCH_SERVERS ?? 50);
const slowMs = 1000;
const blobBytes = 10 * 1024 * 1024;
const root = mkdtempSync('/tmp/bench-');
const echoArgs = { message: 'hello' };

const log = (...a) => console.error(`[${new Date().toISOString().slice(11, 19)}]`, ...a);
const elapsedMs = (since) => performance.now() - since;

async function timed(fn) {
    const start = performance.now();
    const value = await fn();
    return { ms: elapsedMs(start), value };
}

async function send(port, shape) {
    return request(port, shape.method, shape.path, shape.body);
}

async function waitPing(target, handle) {
    await until(async () => (await send(handle.port, target.ping)).status === 200,
        { intervalMs: 1, timeoutMs: 60000, what: `${target.kind} ping` });
}

async function waitCall(target, handle, server, tool, args, expected) {
    const shape = target.call(server, tool, args);
    await until(async () => target.resultText(await send(handle.port, shape)) === expected,
        { intervalMs: 5, timeoutMs: 120000, what: `${target.kind} ${server}.${tool}` });
}

async function direct({ server, tool, args, ping = false, connections = 1, count }) {
    const target = server.url ? ['--url', server.url] : ['--server', JSON.stringify([server.command, ...server.args])];
    const argv = [paths.direct, ...target, '--tool', tool,
        '--args', JSON.stringify(args), '--connections', String(connections), '--seconds', String(seconds)];
    if (ping) argv.push('--ping');
    if (count !== undefined) argv.push('--count', String(count));
    return JSON.parse((await run(process.execPath, argv)).trim().split('\n').pop());
}

function checked(label, result) {
    if (result.errors) throw new Error(`${label}: ${result.errors} failed requests out of ${result.requests}`);
    return result;
}

// Figure 4: from the spawn to the first answered ping, and to the first successful tool call. A small C launcher
// spawns the service and polls it, so that neither Node's spawn nor its timers are part of the figure.
function clockedStart(target) {
    const call = target.call('everything', 'echo', echoArgs);
    const args = [String(target.port), target.ping.path, call.path, JSON.stringify(call.body), 'Echo: hello',
        target.logFile, '--', ...target.command];
    const child = spawn(startclock, args, { env: target.env, cwd: target.home, detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    const handle = { child, pid: child.pid, exited, port: target.port };
    const figures = new Promise((resolve, reject) => {
        let text = '';
        child.stdout.on('data', (d) => {
            text += d;
            if (text.includes('\n')) resolve(JSON.parse(text.split('\n')[0]));
        });
        exited.then(() => reject(new Error(`${target.kind}: start clock ended without figures`)));
    });
    return { handle, figures };
}

async function measureStartup() {
    const series = { ours: { ping_ms: [], call_ms: [] }, hub: { ping_ms: [], call_ms: [] } };
    for (let i = 0; i < startReps; i++) {
        for (const prepare of [prepareOurs, prepareHub]) {
            const target = await prepare({ binary, servers: { everything: everythingServer() }, root });
            const { handle, figures } = clockedStart(target);
            try {
                const f = await figures;
                if (f.ping_ms < 0 || f.call_ms < 0) throw new Error(`${target.kind} did not answer in time`);
                series[target.kind].ping_ms.push(f.ping_ms);
                series[target.kind].call_ms.push(f.call_ms);
            } finally {
                await target.stop(handle);
            }
        }
        log(`start ${i + 1}/${startReps}: ours ping ${series.ours.ping_ms.at(-1).toFixed(1)} ms,`
            + ` hub ping ${series.hub.ping_ms.at(-1).toFixed(1)} ms`);
    }
    return series;
}

// The floor: the same ping + call behind the least HTTP front there can be (tools/floorrelay.c), which serves
// one connection at a time.
async function startFloor() {
    const port = 18095;
    const server = everythingServer();
    const handle = startGroup(floorrelay, [String(port), '--', server.command, ...server.args],
        { env: process.env, cwd: root, logFile: join(root, 'floorrelay.log') });
    await until(async () => (await request(port, 'POST', '/call', echoArgs)).text.includes('Echo: hello'),
        { intervalMs: 20, timeoutMs: 60000, what: 'floor relay' });
    return { handle, port };
}

// Figures 1 to 3: latency and throughput of the ping and the echo call, memory idle and after the load.
async function measureLoad() {
    const ours = await prepareOurs({ binary, servers: { everything: everythingServer() }, root });
    const hub = await prepareHub({ servers: { everything: everythingServer() }, root });
    const handles = { ours: ours.start(), hub: hub.start() };
    const targets = { ours, hub };
    const result = { memory: {}, runs: [] };
    let floor;
    try {
        for (const [kind, target] of Object.entries(targets)) {
            await waitPing(target, handles[kind]);
            await waitCall(target, handles[kind], 'everything', 'echo', echoArgs, 'Echo: hello');
        }
        floor = await startFloor();
        await sleep(1000);
        result.memory.idle = { ours: memoryOf(handles.ours.pid), hub: memoryOf(handles.hub.pid) };
        for (const [kind, target] of Object.entries(targets)) {
            await wrk({ port: handles[kind].port, ...target.ping, connections: 16, seconds: 1 });
            await wrk({ port: handles[kind].port, ...target.call('everything', 'echo', echoArgs), connections: 16, seconds: 1 });
        }
        const server = everythingServer();
        for (let rep = 0; rep < reps; rep++) {
            for (const connections of [1, 16]) {
                const row = (route, who, r) => result.runs.push({ rep, route, who, connections, ...r });
                for (const [kind, target] of Object.entries(targets)) {
                    row('ping', kind, checked(`${kind} ping`, await wrk({
                        port: handles[kind].port, ...target.ping, connections, seconds })));
                }
                for (const [kind, target] of Object.entries(targets)) {
                    row('call', kind, checked(`${kind} call`, await wrk({
                        port: handles[kind].port, ...target.call('everything', 'echo', echoArgs), connections, seconds })));
                }
                row('call', 'direct', await direct({ server, tool: 'echo', args: echoArgs, connections }));
                row('call', 'direct+ping', await direct({ server, tool: 'echo', args: echoArgs, ping: true, connections }));
                if (connections === 1) {
                    row('call', 'floor', checked('floor call', await wrk({
                        port: floor.port, method: 'POST', path: '/call', body: echoArgs, connections, seconds })));
                }
            }
            log(`load ${rep + 1}/${reps} done`);
        }
        result.memory.after = { ours: memoryOf(handles.ours.pid), hub: memoryOf(handles.hub.pid) };
    } finally {
        await ours.stop(handles.ours);
        await hub.stop(handles.hub);
        if (floor) await endGroup(floor.handle);
    }
    return result;
}

// A remote server over Streamable HTTP: the echo call through each service, and the SDK's Streamable HTTP client
// calling the server directly (with and without a ping before each call), at one connection.
async function measureRemote() {
    const port = 18090;
    const url = `http://127.0.0.1:${port}/mcp`;
    const backend = startGroup(everythingHttp.command, everythingHttp.args,
        { env: { ...process.env, PORT: String(port) }, cwd: root, logFile: join(root, 'everything-http.log') });
    // mcp-hub connects at launch: the server must listen first.
    await until(async () => { try { await request(port, 'GET', '/mcp'); return true; } catch { return false; } },
        { intervalMs: 20, timeoutMs: 60000, what: 'server-everything streamableHttp' });
    const ours = await prepareOurs({ binary, servers: { everything: { url, type: 'http' } }, root });
    // The same without keeping connections alive: what the pool saves.
    const fresh = await prepareOurs({ binary, servers: { everything: { url, type: 'http' } }, root,
        extraEnv: { QEL_HTTP_KEEP_ALIVE: '0' }, privateInstance: true });
    const hub = await prepareHub({ servers: { everything: { url } }, root });
    const handles = { ours: ours.start(), 'ours-fresh': fresh.start(), hub: hub.start() };
    const targets = { ours, 'ours-fresh': fresh, hub };
    const result = { runs: [] };
    try {
        for (const [kind, target] of Object.entries(targets)) {
            await waitPing(target, handles[kind]);
            await waitCall(target, handles[kind], 'everything', 'echo', echoArgs, 'Echo: hello');
            await wrk({ port: handles[kind].port, ...target.call('everything', 'echo', echoArgs), connections: 1, seconds: 1 });
        }
        for (let rep = 0; rep < reps; rep++) {
            const row = (who, r) => result.runs.push({ rep, route: 'call', who, connections: 1, ...r });
            for (const [kind, target] of Object.entries(targets)) {
                row(kind, checked(`${kind} remote call`, await wrk({
                    port: handles[kind].port, ...target.call('everything', 'echo', echoArgs), connections: 1, seconds })));
            }
            row('direct', await direct({ server: { url }, tool: 'echo', args: echoArgs }));
            row('direct+ping', await direct({ server: { url }, tool: 'echo', args: echoArgs, ping: true }));
            log(`remote ${rep + 1}/${reps} done`);
        }
    } finally {
        await ours.stop(handles.ours);
        await fresh.stop(handles['ours-fresh']);
        await hub.stop(handles.hub);
        await endGroup(backend);
    }
    return result;
}

// Figure 5: many servers. Listing, describing all from cached tool lists, and slow calls side by side (on ten
// servers, and ten on one server).
async function measureScale() {
    const names = Array.from({ length: scaleServers }, (_, i) => `s${String(i).padStart(2, '0')}`);
    const servers = Object.fromEntries(names.map((n) => [n, fixtureServer()]));
    const slow = names.slice(0, 10);
    const result = {};

    async function slowCalls(target, handle) {
        const one = [];
        const ten = [];
        const tenOnOne = [];
        const atOnce = async (names) => {
            const all = await timed(() => Promise.all(names.map((n) => send(handle.port, target.call(n, 'sleep', { ms: slowMs })))));
            for (const r of all.value) if (target.resultText(r) !== 'slept') throw new Error(`slow call failed: ${r.text}`);
            return all.ms;
        };
        for (let rep = 0; rep < reps; rep++) {
            one.push((await timed(() => send(handle.port, target.call(slow[0], 'sleep', { ms: slowMs })))).ms);
            ten.push(await atOnce(slow));
            tenOnOne.push(await atOnce(slow.map(() => slow[0])));
        }
        return { one_ms: one, ten_ms: ten, ten_one_server_ms: tenOnOne };
    }

    {
        const target = await prepareOurs({ binary, servers, root });
        const handle = target.start();
        try {
            await waitPing(target, handle);
            const body = { agent_name: 'default-agent', server_names: '' };
            const cold = await timed(() => request(handle.port, 'POST', '/query_server', body));
            const doc = JSON.parse(cold.value.text);
            const ready = doc.servers.filter((s) => Array.isArray(s.tools) && s.tools.length === 3).length;
            if (ready !== scaleServers) throw new Error(`only ${ready} of ${scaleServers} servers ready: ${cold.value.text.slice(0, 500)}`);
            const list = { method: 'POST', path: '/list_servers', body: { agent_name: 'default-agent' } };
            const query = { method: 'POST', path: '/query_server', body };
            // "" also covers the built-in server, which is tried again on every query when it is not installed;
            // naming the configured servers shows the path of servers described from their cached tool lists alone.
            const named = { method: 'POST', path: '/query_server', body: { agent_name: 'default-agent', server_names: names } };
            const listRuns = [];
            const queryRuns = [];
            const namedRuns = [];
            for (let rep = 0; rep < reps; rep++) {
                listRuns.push(checked('list_servers', await wrk({ port: handle.port, ...list, seconds })));
                queryRuns.push(checked('query_server ""', await wrk({ port: handle.port, ...query, seconds })));
                namedRuns.push(checked('query_server names', await wrk({ port: handle.port, ...named, seconds })));
            }
            const builtin = doc.servers.find((s) => !names.includes(s.name));
            result.ours = {
                connect_all_ms: cold.ms,
                servers_cpu_s: cpuOfDescendants(handle.pid),
                list: listRuns, query: queryRuns, query_named: namedRuns,
                builtin: builtin ? { name: builtin.name, error: builtin.error ?? null } : null,
                query_bytes: (await request(handle.port, 'POST', '/query_server', named.body)).text.length,
                ...await slowCalls(target, handle),
                memory: memoryOf(handle.pid),
            };
        } finally {
            await target.stop(handle);
        }
        log('scale: ours done');
    }
    {
        const target = await prepareHub({ servers, root });
        const handle = target.start();
        try {
            const connected = async () => {
                const r = await request(handle.port, 'GET', '/api/servers');
                return r.status === 200 && JSON.parse(r.text).servers.filter((s) => s.status === 'connected').length === scaleServers;
            };
            await until(connected, { intervalMs: 20, timeoutMs: 180000, what: 'hub servers connected' });
            const connectAll = elapsedMs(handle.startedAt);
            const serversCpu = cpuOfDescendants(handle.pid);
            const query = { method: 'GET', path: '/api/servers' };
            const queryRuns = [];
            for (let rep = 0; rep < reps; rep++) queryRuns.push(checked('hub servers', await wrk({ port: handle.port, ...query, seconds })));
            result.hub = {
                connect_all_from_start_ms: connectAll,
                servers_cpu_s: serversCpu,
                query: queryRuns,
                query_bytes: (await request(handle.port, 'GET', '/api/servers')).text.length,
                ...await slowCalls(target, handle),
                memory: memoryOf(handle.pid),
            };
        } finally {
            await target.stop(handle);
        }
        log('scale: hub done');
    }
    return result;
}

// Figure 6: one 10 MiB result through each path: time per call and the peak resident set it causes.
async function measureBig() {
    const result = {};
    const servers = { big: fixtureServer() };
    for (const prepare of [prepareOurs, prepareHub]) {
        const target = await prepare({ binary, servers, root });
        const handle = target.start();
        try {
            await waitPing(target, handle);
            await waitCall(target, handle, 'big', 'echo', echoArgs, 'Echo: hello');
            const before = memoryOf(handle.pid);
            const times = [];
            let failure;
            for (let rep = 0; rep < reps && failure === undefined; rep++) {
                const call = await timed(() => send(handle.port, target.call('big', 'blob', { bytes: blobBytes })));
                const text = target.resultText(call.value);
                // A path that cannot carry the result is a finding, not a reason to stop the run.
                if (text?.length === blobBytes) times.push(call.ms);
                else failure = `status ${call.value.status}: ${call.value.text.slice(0, 300)}`;
            }
            result[target.kind] = { ms: times, before, after: memoryOf(handle.pid), failure };
            if (failure) log(`${target.kind}: 10 MiB call failed: ${failure}`);
        } finally {
            await target.stop(handle);
        }
    }
    const d = await direct({ server: fixtureServer(), tool: 'blob', args: { bytes: blobBytes }, count: reps });
    if (d.bytes !== blobBytes) throw new Error('direct 10 MiB call returned a short text');
    result.direct = { p50_ms: d.p50_us / 1000, max_ms: d.max_us / 1000 };
    log('big result done');
    return result;
}

// A new connection for every ping, as a client without a connection pool makes them. Runs last: every closed
// connection leaves a TIME_WAIT socket behind in the namespace for a minute.
async function measureChurn() {
    const ours = await prepareOurs({ binary, servers: { everything: everythingServer() }, root });
    const hub = await prepareHub({ servers: { everything: everythingServer() }, root });
    const handles = { ours: ours.start(), hub: hub.start() };
    const targets = { ours, hub };
    const runs = [];
    try {
        for (const [kind, target] of Object.entries(targets)) await waitPing(target, handles[kind]);
        for (let rep = 0; rep < reps; rep++) {
            for (const [kind, target] of Object.entries(targets)) {
                runs.push({ rep, route: 'ping-reconnect', who: kind, connections: 1, ...checked(`${kind} ping, new connections`,
                    await wrk({ port: handles[kind].port, ...target.ping, seconds, reconnect: true })) });
            }
        }
    } finally {
        await ours.stop(handles.ours);
        await hub.stop(handles.hub);
    }
    log('new connections done');
    return { runs };
}

async function versionOf(pkg) {
    return JSON.parse(readFileSync(new URL(`./node_modules/${pkg}/package.json`, import.meta.url))).version;
}

const began = new Date();
const results = {
    meta: {
        date: began.toISOString(),
        cpu: os.cpus()[0]?.model, cores: os.cpus().length,
        memory_gib: os.totalmem() / 2 ** 30,
        kernel: os.release(),
        load_before: os.loadavg(),
        reps, seconds, start_reps: startReps, scale_servers: scaleServers, slow_ms: slowMs, blob_bytes: blobBytes,
        versions: {
            service: process.env.BENCH_COMMIT ?? 'unknown',
            compiler: process.env.BENCH_COMPILER ?? 'unknown',
            node: process.version,
            wrk: process.env.BENCH_WRK ?? 'unknown',
            'mcp-hub': await versionOf('mcp-hub'),
            '@modelcontextprotocol/sdk': await versionOf('@modelcontextprotocol/sdk'),
            '@modelcontextprotocol/server-everything': await versionOf('@modelcontextprotocol/server-everything'),
        },
    },
};
const only = (process.env.BENCH_ONLY ?? 'startup,load,remote,scale,big,churn').split(',');
if (only.includes('startup')) { log('startup'); results.startup = await measureStartup(); }
if (only.includes('load')) { log('load'); results.load = await measureLoad(); }
if (only.includes('remote')) { log('remote'); results.remote = await measureRemote(); }
if (only.includes('scale')) { log('scale'); results.scale = await measureScale(); }
if (only.includes('big')) { log('big'); results.big = await measureBig(); }
if (only.includes('churn')) { log('new connections'); results.churn = await measureChurn(); }
results.meta.load_after = os.loadavg();
results.meta.minutes = (Date.now() - began.getTime()) / 60000;
writeFileSync(out, JSON.stringify(results, null, 1));
log(`wrote ${out}`);
await writeReport(out);
