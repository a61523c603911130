// Load from wrk (one client thread, keep-alive connections) and its summary as numbers.
import { fileURLToPath } from 'node:url';
import { run } from './proc.mjs';

const script = fileURLToPath(new URL('../wrk/request.lua', import.meta.url));

// reconnect: a new connection for every request ("Connection: close"), as clients without a session pool do.
export async function wrk({ port, path, method = 'GET', body, connections = 1, seconds = 3, timeoutSeconds = 30, reconnect = false }) {
    const env = { ...process.env, WRK_METHOD: method, WRK_BODY: body === undefined ? '' : JSON.stringify(body) };
    const out = await run('wrk', ['-t1', `-c${connections}`, `-d${seconds}s`, `--timeout`, `${timeoutSeconds}s`,
        ...(reconnect ? ['-H', 'Connection: close'] : []), '-s', script, `http://127.0.0.1:${port}${path}`], { env });
    const line = out.split('\n').find((l) => l.startsWith('WRK_JSON '));
    if (!line) throw new Error(`wrk printed no summary:\n${out}`);
    const s = JSON.parse(line.slice('WRK_JSON '.length));
    const errors = s.connect_errors + s.read_errors + s.write_errors + s.status_errors + s.timeouts;
    return {
        requests: s.requests,
        rps: s.requests / (s.duration_us / 1e6),
        p50_us: s.p50_us,
        p99_us: s.p99_us,
        max_us: s.max_us,
        errors,
    };
}
