// The echo call to servers that speak only MCP 2026-07-28, beside the same servers reached through
// the 2025 handshake: the fixtures of tests/peers (modern-stdio.mjs, modern-http.mjs) as they are
// ("modern"), and started with --legacy-only, which serves the same tools the 2025 way ("legacy").
// Each is called through the service (wrk against /call_tool) and by the SDK's dual-era client
// directly (clients/direct.mjs --era legacy|auto). A case the service cannot serve yet is reported
// as skipped, with the service's answer, and the run goes on.
//
//   node modern.mjs --binary BUILD/qel-aiagent-mcp-server [--out results/modern-X.json]
// Run through modern.sh (its own network namespace and /tmp). Knobs: BENCH_REPS (3), BENCH_SECONDS (2).
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { prepareOurs } from './lib/targets.mjs';
import { wrk } from './lib/wrk.mjs';
import { request, until } from './lib/http.mjs';
import { run, sleep } from './lib/proc.mjs';
import { median } from './lib/stats.mjs';

const option = (name, fallback) => {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : fallback;
};
const binary = option('--binary');
const out = option('--out');
const reps = Number(process.env.BENCH_REPS ?? 3);
const seconds = Number(process.env.BENCH_SECONDS ?? 2);
const peers = fileURLToPath(new URL('../tests/peers/', import.meta.url));
const direct = fileURLToPath(new URL('./clients/direct.mjs', import.meta.url));
const echoArgs = { text: 'hello' };

// The HTTP fixtures run beside the service; each prints its port first.
function startHttp(flags) {
    const child = spawn(process.execPath, [join(peers, 'modern-http.mjs'), '0', ...flags], { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = new Promise((resolve, reject) => {
        let text = '';
        child.stdout.on('data', (chunk) => {
            text += chunk;
            if (text.includes('\n')) resolve(text.split('\n')[0]);
        });
        child.once('exit', () => reject(new Error('modern-http.mjs ended before it listened')));
    });
    child.stdout.resume();
    return { child, port };
}

const stdioServer = (flags) => ({ command: process.execPath, args: [join(peers, 'modern-stdio.mjs'), ...flags] });
const http = { legacy: startHttp(['--legacy-only']), modern: startHttp([]) };
const servers = {
    stdio_legacy: { transport: 'stdio', era: 'legacy', entry: stdioServer(['--legacy-only']) },
    stdio_modern: { transport: 'stdio', era: 'modern', entry: stdioServer([]) },
    http_legacy: { transport: 'http', era: 'legacy', entry: { url: `http://127.0.0.1:${await http.legacy.port}/mcp` } },
    http_modern: { transport: 'http', era: 'modern', entry: { url: `http://127.0.0.1:${await http.modern.port}/mcp` } },
};

const root = mkdtempSync('/tmp/qel-bench-modern-');
const ours = await prepareOurs({ binary, root,
    servers: Object.fromEntries(Object.entries(servers).map(([name, s]) => [name, s.entry])) });
const handle = ours.start();
const result = { date: new Date().toISOString(), reps, seconds, skipped: {}, runs: [] };
try {
    await until(async () => (await request(ours.port, 'GET', '/ping')).status === 200, { what: 'the service' });
    // A case the service answers with anything but the echo is skipped for "ours".
    const serves = {};
    for (const name of Object.keys(servers)) {
        const reply = await request(ours.port, 'POST', '/call_tool', ours.call(name, 'echo', echoArgs).body);
        serves[name] = ours.resultText(reply) === echoArgs.text;
        if (!serves[name]) result.skipped[`ours ${name}`] = `${reply.status} ${reply.text.slice(0, 300)}`;
    }
    for (let rep = 0; rep < reps; rep++) {
        for (const connections of [1, 16]) {
            for (const [name, s] of Object.entries(servers)) {
                const row = (who, r) => result.runs.push({ rep, server: name, ...s, entry: undefined, who, connections, ...r });
                if (serves[name]) {
                    const r = await wrk({ port: ours.port, ...ours.call(name, 'echo', echoArgs), connections, seconds });
                    if (r.errors) result.skipped[`ours ${name}`] = `${r.errors} failed requests out of ${r.requests}`;
                    else row('ours', r);
                }
                const target = s.transport === 'http' ? ['--url', s.entry.url] : ['--server', JSON.stringify([s.entry.command, ...s.entry.args])];
                try {
                    const line = await run(process.execPath, [direct, ...target, '--era', s.era === 'modern' ? 'auto' : 'legacy',
                        '--tool', 'echo', '--args', JSON.stringify(echoArgs), '--connections', String(connections), '--seconds', String(seconds)]);
                    row('sdk', JSON.parse(line.trim().split('\n').pop()));
                } catch (error) {
                    result.skipped[`sdk ${name}`] = error.message.slice(0, 300);
                }
                await sleep(100);
            }
        }
    }
} finally {
    await ours.stop(handle);
    for (const { child } of Object.values(http)) child.kill('SIGTERM');
}

// One line per server, who and connection count: medians over the repetitions.
const lines = ['| server | transport | era | who | connections | calls/s | p50 µs | p99 µs |', '|---|---|---|---|---|---|---|---|'];
const groups = new Map();
for (const r of result.runs) {
    const key = `${r.server}|${r.who}|${r.connections}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
}
for (const rows of groups.values()) {
    const { server, transport, era, who, connections } = rows[0];
    const m = (field) => Math.round(median(rows.map((r) => r[field])));
    lines.push(`| ${server} | ${transport} | ${era} | ${who} | ${connections} | ${m('rps')} | ${m('p50_us')} | ${m('p99_us')} |`);
}
for (const [what, why] of Object.entries(result.skipped)) lines.push(`\nskipped: ${what}: ${why}`);
console.log(lines.join('\n'));
if (out) {
    writeFileSync(out, JSON.stringify(result, null, 2));
    writeFileSync(out.replace(/\.json$/, '.md'), `# The echo call, MCP 2026-07-28 servers beside legacy ones\n\n${lines.join('\n')}\n`);
}
