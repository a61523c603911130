// A plain HTTP/1.1 client for single requests of the driver (the load itself comes from wrk).
import http from 'node:http';

const agent = new http.Agent({ keepAlive: false });

export function request(port, method, path, body, { timeoutMs = 120000 } = {}) {
    return new Promise((resolve, reject) => {
        const payload = body === undefined ? undefined : JSON.stringify(body);
        const req = http.request({
            host: '127.0.0.1', port, method, path, agent,
            headers: payload === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) },
        }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
            res.on('error', reject);
        });
        req.setTimeout(timeoutMs, () => req.destroy(new Error(`${method} ${path} timed out`)));
        req.on('error', reject);
        req.end(payload);
    });
}

export function json(response) {
    try { return JSON.parse(response.text); } catch { return undefined; }
}

// Repeats `attempt` until it yields a truthy value, as fast as `intervalMs` allows.
export async function until(attempt, { timeoutMs = 60000, intervalMs = 1, what = 'condition' } = {}) {
    const deadline = performance.now() + timeoutMs;
    let lastError;
    while (performance.now() < deadline) {
        try {
            const value = await attempt();
            if (value) return value;
        } catch (e) { lastError = e; }
        await new Promise((resolve) => setTimeout(resolve, intervalMs));
    }
    throw new Error(`gave up waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
}
