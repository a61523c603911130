// The two services under test, each prepared in a home of its own under the (private) /tmp,
// so that preparing files is never part of a timed start.
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startGroup, endGroup, run } from './proc.mjs';
import { request } from './http.mjs';

const benchDir = fileURLToPath(new URL('..', import.meta.url));
export const paths = {
    everything: join(benchDir, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js'),
    fixture: join(benchDir, 'fixtures/server.mjs'),
    hubCli: join(benchDir, 'node_modules/mcp-hub/dist/cli.js'),
    direct: join(benchDir, 'clients/direct.mjs'),
};

// Server entries in the "mcpServers" shape both services read. node is named by its absolute path so that
// neither service's PATH handling is measured.
export const everythingServer = () => ({ command: process.execPath, args: [paths.everything, 'stdio'] });
export const fixtureServer = () => ({ command: process.execPath, args: [paths.fixture] });
// server-everything over Streamable HTTP, started by the driver (the namespace has only loopback).
export const everythingHttp = { command: process.execPath, args: [paths.everything, 'streamableHttp'] };

let nextPort = 18100;
const freshPort = () => nextPort++;

// extraEnv: more of the service's environment (QEL_HTTP_KEEP_ALIVE=0, say). privateInstance: the
// service gets an instance directory of its own (a mount namespace with a tmpfs over it), so that
// it runs beside another instance of ours instead of deferring to it.
export async function prepareOurs({ binary, servers, root, extraEnv = {}, privateInstance = false }) {
    const home = mkdtempSync(join(root, 'ours-'));
    const configDir = join(home, '.local/share/quivon/qel-ai-agent/default-agent/mcp-servers');
    const dbDir = join(home, '.local/share/quivon/qel-ai-assistant/db');
    mkdirSync(configDir, { recursive: true });
    mkdirSync(dbDir, { recursive: true });
    writeFileSync(join(configDir, 'bench.json'), JSON.stringify({ mcpServers: servers }, null, 2));
    await run('sqlite3', [join(dbDir, 'basic')], {
        input: "CREATE TABLE config(name TEXT, value); INSERT INTO config VALUES('ThirdPartyMcp', 1);\n",
    });
    const port = freshPort();
    const env = { ...process.env, ...extraEnv, HOME: home, AGENT_SERVER_PORT: String(port) };
    return {
        kind: 'ours', home, port, env, command: [binary], logFile: join(home, 'service.log'),
        start() {
            const startedAt = performance.now();
            const [command, args] = privateInstance
                ? ['unshare', ['--mount', '--', 'sh', '-c',
                    'd=/tmp/qel-ai-agent-$(id -u); mkdir -p "$d" && mount -t tmpfs -o mode=0700 tmpfs "$d" && exec "$0"', binary]]
                : [binary, []];
            const handle = startGroup(command, args, { env, cwd: home, logFile: this.logFile });
            return { ...handle, startedAt, port, home };
        },
        async stop(handle) {
            try { await request(port, 'POST', '/shutdown', undefined, { timeoutMs: 5000 }); } catch { /* ends below */ }
            await endGroup(handle);
        },
        ping: { method: 'GET', path: '/ping' },
        call: (server, tool, args) => ({
            method: 'POST', path: '/call_tool',
            body: { agent_name: 'default-agent', tool_name: `${server}.${tool}`, params: args },
        }),
        // The result text of a successful call, or undefined.
        resultText(response) {
            if (response.status !== 200) return undefined;
            const doc = JSON.parse(response.text);
            return doc.isError ? undefined : doc.result;
        },
    };
}

export async function prepareHub({ servers, root }) {
    const home = mkdtempSync(join(root, 'hub-'));
    // A fresh marketplace cache, so that the hub has no reason to fetch its catalogue at start.
    const cacheDir = join(home, '.local/share/mcp-hub/cache');
    mkdirSync(cacheDir, { recursive: true });
    writeFileSync(join(cacheDir, 'registry.json'), JSON.stringify({
        registry: { version: 'stub', generated_at: new Date().toISOString(), servers: [
            { id: 'stub', name: 'stub', description: 'placeholder', author: 'bench', url: 'http://127.0.0.1/', tags: [] },
        ] },
        lastFetchedAt: Date.now(),
        serverDocumentation: {},
    }));
    const config = join(home, 'mcp-hub.json');
    writeFileSync(config, JSON.stringify({ mcpServers: servers }, null, 2));
    const port = freshPort();
    const env = { ...process.env, HOME: home };
    for (const k of Object.keys(env)) if (k.startsWith('XDG_')) delete env[k];
    const command = [process.execPath, paths.hubCli, '--port', String(port), '--config', config];
    return {
        kind: 'hub', home, port, env, command, logFile: join(home, 'service.log'),
        start() {
            const startedAt = performance.now();
            const handle = startGroup(command[0], command.slice(1), { env, cwd: home, logFile: this.logFile });
            return { ...handle, startedAt, port, home };
        },
        async stop(handle) { await endGroup(handle); },
        ping: { method: 'GET', path: '/api/health' },
        call: (server, tool, args) => ({
            method: 'POST', path: '/api/servers/tools',
            body: { server_name: server, tool, arguments: args },
        }),
        resultText(response) {
            if (response.status !== 200) return undefined;
            const doc = JSON.parse(response.text);
            return doc.result?.isError ? undefined : doc.result?.content?.[0]?.text;
        },
    };
}
