// Two builds of the service side by side: the echo call (and ping) at one connection, the two
// taking turns within each repetition. For before/after comparisons of a change to the core.
//
//   bench/ab.sh OLD-BINARY NEW-BINARY      (BENCH_REPS, 7; BENCH_SECONDS, 2)
import { mkdtempSync } from 'node:fs';
import { request, until } from './lib/http.mjs';
import { wrk } from './lib/wrk.mjs';
import { prepareOurs, everythingServer } from './lib/targets.mjs';

const [oldBinary, newBinary] = process.argv.slice(2);
const reps = Number(process.env.BENCH_REPS ?? 7);
const seconds = Number(process.env.BENCH_SECONDS ?? 2);
const root = mkdtempSync('/tmp/ab-');
const echo = { message: 'hello' };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const sides = [];
for (const [label, binary] of [['old', oldBinary], ['new', newBinary]]) {
    const target = await prepareOurs({ binary, servers: { everything: everythingServer() }, root, privateInstance: true });
    const handle = target.start();
    await until(async () => (await request(handle.port, 'GET', '/ping')).status === 200,
        { intervalMs: 5, timeoutMs: 30000, what: `${label} ping` });
    const call = target.call('everything', 'echo', echo);
    await until(async () => target.resultText(await request(handle.port, call.method, call.path, call.body)) === 'Echo: hello',
        { intervalMs: 20, timeoutMs: 60000, what: `${label} call` });
    await wrk({ port: handle.port, ...call, seconds: 1 });
    sides.push({ label, target, handle, call, runs: [] });
}
try {
    for (let rep = 0; rep < reps; rep++) {
        for (const side of rep % 2 ? [...sides].reverse() : sides) {
            side.runs.push(await wrk({ port: side.handle.port, ...side.call, seconds }));
        }
    }
} finally {
    for (const side of sides) await side.target.stop(side.handle);
}
const ratios = sides[1].runs.map((r, i) => r.p50_us / sides[0].runs[i].p50_us);
for (const side of sides) {
    console.log(`${side.label}: call p50 ${median(side.runs.map((r) => r.p50_us))} µs, p99 ${median(side.runs.map((r) => r.p99_us))} µs, ` +
        `${Math.round(median(side.runs.map((r) => r.rps)))} req/s`);
}
console.log(`new ÷ old, p50 per repetition: median ${median(ratios).toFixed(3)} (${Math.min(...ratios).toFixed(3)}–${Math.max(...ratios).toFixed(3)})`);
