// The lower bound: the official SDK's stdio client calling a server directly, no service in between
// (or its Streamable HTTP client, with --url in place of --server).
//
//   node direct.mjs --server '["node","path/to/server.js","stdio"]' --tool echo --args '{"message":"hi"}'
//                   [--ping] [--connections 1] [--seconds 3 | --count N] [--warmup-seconds 0.5]
//   node direct.mjs --url http://127.0.0.1:PORT/mcp --tool echo ...
//
// --ping sends a ping before every call (the two round trips the service makes per call).
// --connections runs that many call loops side by side over the one connection.
// --era legacy|auto uses the SDK's dual-era client (@modelcontextprotocol/client, pinned in
// tests/peers) instead: "legacy" runs the 2025 handshake, "auto" probes with server/discover and
// speaks MCP 2026-07-28 to a server that does.
// Prints one JSON line: {"requests", "seconds", "rps", "p50_us", "p99_us", "max_us", "bytes"}.
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

function option(name, fallback) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : fallback;
}
const url = option('--url');
const [command, ...serverArgs] = url ? [] : JSON.parse(option('--server'));
const tool = option('--tool', 'echo');
const toolArgs = JSON.parse(option('--args', '{}'));
const withPing = process.argv.includes('--ping');
const connections = Number(option('--connections', '1'));
const seconds = Number(option('--seconds', '3'));
const count = option('--count') === undefined ? undefined : Number(option('--count'));
const warmupSeconds = Number(option('--warmup-seconds', '0.5'));
const era = option('--era');

// The dual-era client lives with the test peers; the 2025 one with the benchmark's own packages.
async function sdk() {
    if (!era) {
        return {
            ...(await import('@modelcontextprotocol/sdk/client/index.js')),
            ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
            ...(await import('@modelcontextprotocol/sdk/client/streamableHttp.js')),
        };
    }
    const peers = createRequire(new URL('../../tests/peers/package.json', import.meta.url));
    const load = (name) => import(pathToFileURL(peers.resolve(name)).href);
    return { ...(await load('@modelcontextprotocol/client')), ...(await load('@modelcontextprotocol/client/stdio')) };
}
const { Client, StdioClientTransport, StreamableHTTPClientTransport } = await sdk();

// The SDK's reader refuses lines above 10 MiB by default; the large-result test passes a 10 MiB text plus its envelope.
const transport = url ? new StreamableHTTPClientTransport(new URL(url)) : new StdioClientTransport({
    command, args: serverArgs, stderr: process.env.DIRECT_STDERR ? 'inherit' : 'ignore', maxBufferSize: 64 * 1024 * 1024,
});
const client = new Client({ name: 'bench-direct', version: '1.0.0' },
    era ? { versionNegotiation: { mode: era } } : undefined);
await client.connect(transport);

let bytes = 0;
async function once() {
    if (withPing) await client.ping();
    const result = await client.callTool({ name: tool, arguments: toolArgs });
    bytes = result.content?.[0]?.text?.length ?? 0;
}

async function loop(until, latencies) {
    while (performance.now() < until && (count === undefined || latencies.length < count)) {
        const start = process.hrtime.bigint();
        await once();
        latencies.push(Number(process.hrtime.bigint() - start) / 1000);
    }
}

async function run(durationSeconds, latencies) {
    const start = performance.now();
    const until = count === undefined ? start + durationSeconds * 1000 : Infinity;
    await Promise.all(Array.from({ length: count === undefined ? connections : 1 }, () => loop(until, latencies)));
    return (performance.now() - start) / 1000;
}

if (warmupSeconds > 0 && count === undefined) await run(warmupSeconds, []);
else await once();
const latencies = [];
const elapsed = await run(seconds, latencies);
latencies.sort((a, b) => a - b);
const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(JSON.stringify({
    requests: latencies.length,
    seconds: elapsed,
    rps: latencies.length / elapsed,
    p50_us: pick(0.5),
    p99_us: pick(0.99),
    max_us: latencies[latencies.length - 1],
    bytes,
}));
await client.close();
