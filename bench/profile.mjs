// Where the service spends its time under one kind of load: perf samples of the service process (call graphs)
// while wrk drives one route. Runs inside the same kind of namespace as the benchmarks (see profile.sh).
//
//   node profile.mjs --binary PATH --route ping|call|query|big --connections N --seconds S --out DIR
//
// query describes 20 connected servers from their cached tool lists; big is a 10 MiB tool result.
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import { request, until } from './lib/http.mjs';
import { wrk } from './lib/wrk.mjs';
import { run } from './lib/proc.mjs';
import { prepareOurs, everythingServer, fixtureServer } from './lib/targets.mjs';

function option(name, fallback) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : fallback;
}
const binary = option('--binary');
const route = option('--route', 'ping');
const connections = Number(option('--connections', '1'));
const seconds = Number(option('--seconds', '5'));
const out = option('--out');

const names = Array.from({ length: 20 }, (_, i) => `s${i}`);
const servers = { everything: everythingServer(), ...Object.fromEntries(names.map((n) => [n, fixtureServer()])) };
const target = await prepareOurs({ binary, servers, root: mkdtempSync('/tmp/profile-') });
const handle = target.start();
try {
    await until(async () => (await request(handle.port, 'GET', '/ping')).status === 200);
    const call = target.call('everything', 'echo', { message: 'hello' });
    await request(handle.port, call.method, call.path, call.body);
    const query = { method: 'POST', path: '/query_server', body: { agent_name: 'default-agent', server_names: names } };
    if (route === 'query' || route === 'big') await request(handle.port, query.method, query.path, query.body);
    const big = target.call('s0', 'blob', { bytes: 10 * 1024 * 1024 });
    const shape = { ping: target.ping, call, query, big }[route];
    const data = join(out, `perf-${route}-c${connections}.data`);
    const perf = spawn('perf', ['record', '-F', '2000', '-g', '--call-graph', 'dwarf,16384', '-p', String(handle.pid), '-o', data],
        { stdio: 'ignore' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const load = await wrk({ port: handle.port, ...shape, connections, seconds });
    perf.kill('SIGINT');
    await new Promise((resolve) => perf.once('exit', resolve));
    console.log(JSON.stringify(load));
    console.log(await run('perf', ['report', '-i', data, '--no-children', '--stdio', '--percent-limit', '1.5', '-g', 'none', '--sort', 'dso,symbol']));
} finally {
    await target.stop(handle);
}
