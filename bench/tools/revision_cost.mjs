// What one echo call costs the reference server over Streamable HTTP at each protocol revision a
// client may negotiate: a bare fetch client, one session per revision, calls one after another.
// At 2025-11-25 the server opens every answer stream with a priming event for resumption (an event
// id it stores), which older revisions do without; a client that negotiates an older revision
// (mcp-hub asks for 2025-06-18) is therefore answered faster by the same server.
//
//   node bench/tools/revision_cost.mjs [calls per revision (200)]
// Run it inside the benchmarks' loopback namespace (bench/run.sh's unshare) or on a quiet loopback.
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { paths } from '../lib/targets.mjs';

const calls = Number(process.argv[2] ?? 200);
const port = 18290;
const url = `http://127.0.0.1:${port}/mcp`;
const server = spawn(process.execPath, [paths.everything, 'streamableHttp'], {
    env: { ...process.env, PORT: String(port) }, stdio: 'ignore' });

async function post(body, session, version) {
    const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
    if (session) headers['mcp-session-id'] = session;
    if (version) headers['mcp-protocol-version'] = version;
    const answer = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
    const text = await answer.text();
    return { session: answer.headers.get('mcp-session-id'), primed: text.startsWith('id:') };
}

try {
    for (let tries = 0; ; tries++) {
        try { await fetch(url); break; } catch (error) { if (tries > 300) throw error; await sleep(20); }
    }
    for (const version of ['2025-06-18', '2025-11-25', '2025-06-18', '2025-11-25']) {
        const init = await post({ jsonrpc: '2.0', id: 0, method: 'initialize',
            params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'revision-cost', version: '1' } } });
        await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, init.session, version);
        let primed = false;
        const started = performance.now();
        for (let id = 1; id <= calls; id++) {
            const answer = await post({ jsonrpc: '2.0', id, method: 'tools/call',
                params: { name: 'echo', arguments: { message: 'hello' } } }, init.session, version);
            primed = answer.primed;
        }
        const each = (performance.now() - started) / calls;
        console.log(`${version}: ${each.toFixed(3)} ms per call${primed ? ', answers open with a priming event' : ''}`);
    }
} finally {
    server.kill();
}
