// Turns a driver summary (JSON) into the Markdown report and, where gnuplot is there, a bar chart.
//
//   node report.mjs results/STAMP.json     writes results/STAMP.md, results/latest.md (and .svg)
import { readFileSync, writeFileSync, copyFileSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { median, pairedRatio } from './lib/stats.mjs';

const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits }) : 'n/a');
const us = (v) => fmt(v, 0);
const ms = (v) => fmt(v, 1);
const mib = (kib) => fmt(kib / 1024, 1);
const times = (r) => (Number.isFinite(r?.median) ? `${fmt(r.median, 2)}× (${fmt(r.min, 2)}–${fmt(r.max, 2)})` : 'n/a');
const spread = (values, f) => `${f(median(values))} (${f(Math.min(...values))}–${f(Math.max(...values))})`;

function loadTables(load) {
    const series = (route, who, connections, field) => load.runs
        .filter((r) => r.route === route && r.who === who && r.connections === connections)
        .sort((a, b) => a.rep - b.rep)
        .map((r) => r[field]);
    const cell = (route, who, c, field, f) => {
        const v = series(route, who, c, field);
        return v.length ? f(median(v)) : '–';
    };
    const ratio = (route, a, b, c, field) => times(pairedRatio(series(route, a, c, field), series(route, b, c, field)));
    const rows = [];
    for (const [route, label] of [['ping', '`GET /ping` (mcp-hub: `GET /api/health`)'], ['call', '`POST /call_tool` echo (mcp-hub: `POST /api/servers/tools`)']]) {
        const direct = route === 'call';
        for (const [c, field, what, f] of [[1, 'p50_us', 'latency median, µs', us], [1, 'p99_us', 'latency p99, µs', us],
            [1, 'rps', 'throughput at 1 connection, req/s', us], [16, 'rps', 'throughput at 16 connections, req/s', us]]) {
            rows.push(`| ${label}: ${what} | ${cell(route, 'ours', c, field, f)} | ${cell(route, 'hub', c, field, f)} | `
                + `${direct ? cell(route, 'direct', c, field, f) : '–'} | ${direct ? cell(route, 'direct+ping', c, field, f) : '–'} | `
                + `${ratio(route, 'ours', 'hub', c, field)} | ${direct ? ratio(route, 'ours', 'direct+ping', c, field) : '–'} |`);
        }
    }
    return { rows, series };
}

export function render(results) {
    const { meta } = results;
    const lines = [];
    const add = (...l) => lines.push(...l);
    add('# Benchmark results', '',
        `- Date: ${meta.date} (run took ${fmt(meta.minutes, 1)} min)`,
        `- Machine: ${meta.cpu}, ${meta.cores} cores, ${fmt(meta.memory_gib, 1)} GiB, Linux ${meta.kernel}`,
        `- Load average (1/5/15 min) before: ${meta.load_before.map((v) => fmt(v, 2)).join(' / ')}; after: ${meta.load_after.map((v) => fmt(v, 2)).join(' / ')} (the machine is shared; other work competes for the cores)`,
        `- Versions: service ${meta.versions.service} (${meta.versions.compiler}, Release), Node ${meta.versions.node}, ${meta.versions.wrk}, mcp-hub ${meta.versions['mcp-hub']}, @modelcontextprotocol/sdk ${meta.versions['@modelcontextprotocol/sdk']}, @modelcontextprotocol/server-everything ${meta.versions['@modelcontextprotocol/server-everything']}`,
        `- Method: all inside one loopback-only network namespace; ${meta.reps} repetitions of ${meta.seconds}-second wrk runs (one client thread, keep-alive), the services and the direct client taking turns within each repetition; figures are medians over the repetitions (p99: median of the runs' p99); ratios are taken pair by pair within a repetition and given as median (min–max). Backend: server-everything over stdio, its \`echo\` tool with {"message": "hello"}.`,
        '');
    const goals = [];
    if (results.load) {
        const { rows, series } = loadTables(results.load);
        add('## Latency and throughput', '',
            '"direct" is the official SDK stdio client calling the server from a Node script; "direct + ping" pings before every call, the two round trips the service makes per call. Ratios are ours ÷ peer: below 1 is better for latency, above 1 is better for throughput.', '',
            '| Measure | ours | mcp-hub | direct | direct + ping | ours ÷ mcp-hub | ours ÷ direct + ping |',
            '|---|---:|---:|---:|---:|---:|---:|', ...rows, '');
        const floorP50 = series('call', 'floor', 1, 'p50_us');
        let floorNote = '';
        if (floorP50.length) {
            const floorOver = (field) => times(pairedRatio(series('call', 'floor', 1, field), series('call', 'direct+ping', 1, field)));
            const oursOver = (field) => times(pairedRatio(series('call', 'ours', 1, field), series('call', 'floor', 1, field)));
            add(`The floor of this machine: the same ping + call behind the least HTTP front there can be (\`bench/tools/floorrelay.c\`: `
                + 'one thread, blocking reads and writes, no parsing, one connection at a time), at one connection: '
                + `median ${us(median(floorP50))} µs, p99 ${us(median(series('call', 'floor', 1, 'p99_us')))} µs. `
                + `Floor ÷ direct + ping: ${floorOver('p50_us')} at the median, ${floorOver('p99_us')} at the p99. `
                + `Ours ÷ floor: ${oursOver('p50_us')} at the median, ${oursOver('p99_us')} at the p99.`, '');
            const floorMedian = pairedRatio(floorP50, series('call', 'direct+ping', 1, 'p50_us')).median;
            floorNote = ` (floor ${fmt(floorMedian, 2)}×)`;
        }
        const m = results.load.memory;
        add('## Resident memory (service process only, children apart)', '',
            '| State | ours VmRSS, MiB | ours VmHWM, MiB | mcp-hub VmRSS, MiB | mcp-hub VmHWM, MiB |', '|---|---:|---:|---:|---:|',
            `| idle, one server connected | ${mib(m.idle.ours.rss_kib)} | ${mib(m.idle.ours.hwm_kib)} | ${mib(m.idle.hub.rss_kib)} | ${mib(m.idle.hub.hwm_kib)} |`,
            `| after the load above | ${mib(m.after.ours.rss_kib)} | ${mib(m.after.ours.hwm_kib)} | ${mib(m.after.hub.rss_kib)} | ${mib(m.after.hub.hwm_kib)} |`, '');
        const pingRps = pairedRatio(series('ping', 'ours', 16, 'rps'), series('ping', 'hub', 16, 'rps'));
        const callP50 = pairedRatio(series('call', 'ours', 1, 'p50_us'), series('call', 'direct+ping', 1, 'p50_us'));
        // What a hosted call cannot go below: the direct client's call alone plus our own /ping round trip.
        const pingP50 = series('ping', 'ours', 1, 'p50_us');
        const hostedFloor = series('call', 'direct', 1, 'p50_us').map((v, i) => v + pingP50[i]);
        const overHosted = pairedRatio(series('call', 'ours', 1, 'p50_us'), hostedFloor);
        const callRps16 = pairedRatio(series('call', 'ours', 16, 'rps'), series('call', 'hub', 16, 'rps'));
        const callP99 = pairedRatio(series('call', 'ours', 1, 'p99_us'), series('call', 'direct+ping', 1, 'p99_us'));
        const floorP99 = floorP50.length
            ? ` (floor ${fmt(pairedRatio(series('call', 'floor', 1, 'p99_us'), series('call', 'direct+ping', 1, 'p99_us')).median, 2)}×)` : '';
        goals.push(
            ['`/ping` throughput ≥ 10× mcp-hub health (16 connections)', `${fmt(pingRps.median, 1)}×`, pingRps.median >= 10],
            ['`/call_tool` median ≤ 1.15× direct SDK ping + call', `${fmt(callP50.median, 2)}×${floorNote}`, callP50.median <= 1.15],
            ['`/call_tool` median ≤ 1.15× (direct SDK call alone + our `/ping`)', `${fmt(overHosted.median, 2)}×`, overHosted.median <= 1.15],
            ['`/call_tool` echo throughput at 16 connections ≥ 1.5× mcp-hub', `${fmt(callRps16.median, 2)}×`, callRps16.median >= 1.5],
            ['`/call_tool` p99 ≤ 2× direct SDK ping + call', `${fmt(callP99.median, 2)}×${floorP99}`, callP99.median <= 2],
            ['idle resident memory < 8 MiB', `${mib(m.idle.ours.rss_kib)} MiB`, m.idle.ours.rss_kib < 8 * 1024]);
    }
    if (results.remote) {
        const { series } = loadTables(results.remote);
        const cell = (who, field) => {
            const v = series('call', who, 1, field);
            return v.length ? us(median(v)) : '–';
        };
        const ratio = (a, b, field) => times(pairedRatio(series('call', a, 1, field), series('call', b, 1, field)));
        add('## A remote server over Streamable HTTP', '',
            'server-everything `streamableHttp` on loopback, its `echo` tool, at one connection. Ours reaches it with `"type": "http"`, mcp-hub by its URL; "direct" is the SDK\'s Streamable HTTP client calling the server from a Node script, "direct + ping" pings before every call.', '',
            '| Measure | ours | mcp-hub | direct | direct + ping | ours ÷ mcp-hub | ours ÷ direct + ping |',
            '|---|---:|---:|---:|---:|---:|---:|',
            ...[['p50_us', 'latency median, µs'], ['p99_us', 'latency p99, µs'], ['rps', 'throughput, req/s']].map(([field, what]) =>
                `| ${what} | ${cell('ours', field)} | ${cell('hub', field)} | ${cell('direct', field)} | ${cell('direct+ping', field)} | `
                + `${ratio('ours', 'hub', field)} | ${ratio('ours', 'direct+ping', field)} |`), '');
        const fresh = series('call', 'ours-fresh', 1, 'p50_us');
        if (fresh.length) {
            const kept = pairedRatio(series('call', 'ours', 1, 'p50_us'), fresh);
            add(`Keep-alive: with a new connection for every request to the server (\`QEL_HTTP_KEEP_ALIVE=0\`) ours takes ${us(median(fresh))} µs `
                + `(median; p99 ${us(median(series('call', 'ours-fresh', 1, 'p99_us')))} µs, ${us(median(series('call', 'ours-fresh', 1, 'rps')))} req/s); `
                + `keeping connections alive takes ${times(kept)} of that time.`, '');
        }
        const p50 = pairedRatio(series('call', 'ours', 1, 'p50_us'), series('call', 'direct+ping', 1, 'p50_us'));
        const hubP50 = pairedRatio(series('call', 'ours', 1, 'p50_us'), series('call', 'hub', 1, 'p50_us'));
        const directP50 = pairedRatio(series('call', 'ours', 1, 'p50_us'), series('call', 'direct', 1, 'p50_us'));
        goals.push(
            ['remote `/call_tool` median ≤ 1.2× the direct Streamable HTTP client ping + call', `${fmt(p50.median, 2)}×`, p50.median <= 1.2],
            ['remote `/call_tool` median < 0.95× mcp-hub', `${fmt(hubP50.median, 2)}×`, hubP50.median < 0.95],
            ['remote `/call_tool` median ≤ the direct client\'s call alone', `${fmt(directP50.median, 2)}×`, directP50.median <= 1]);
    }
    if (results.startup) {
        const s = results.startup;
        add('## Start', '',
            'From posix_spawn() of the process to the first successful answer, measured by a small C launcher that polls over fresh loopback connections every 0.2 ms (ping) or 5 ms (call). Ours starts its server lazily on the first call; mcp-hub starts its servers at launch.', '',
            '| Time to | ours, ms | mcp-hub, ms |', '|---|---:|---:|',
            `| first ping | ${spread(s.ours.ping_ms, ms)} | ${spread(s.hub.ping_ms, ms)} |`,
            `| first successful echo call | ${spread(s.ours.call_ms, ms)} | ${spread(s.hub.call_ms, ms)} |`, '');
        goals.push(['first `/ping` within 25 ms of the start', `${ms(median(s.ours.ping_ms))} ms`, median(s.ours.ping_ms) <= 25]);
    }
    if (results.scale) {
        const { ours, hub } = results.scale;
        const p = (runs, f) => us(median(runs.map((r) => r[f])));
        add(`## ${meta.scale_servers} servers`, '',
            `${meta.scale_servers} minimal SDK servers (three tools each). Ours connects them on the first \`/query_server ""\`, up to twice as many at once as there are cores; mcp-hub connects them all at launch side by side.${ours.builtin?.error ? ` The built-in server is not installed on this machine, so every \`/query_server ""\` tries to start it again and lists it as failed ("${ours.builtin.error.slice(0, 120)}"); the query naming the configured servers shows the cached path alone.` : ''} Slow calls: the fixture's \`sleep\` tool of ${meta.slow_ms} ms, ten at once on ten different servers and ten at once on one server, against one alone.`, '',
            '| Measure | ours | mcp-hub |', '|---|---:|---:|',
            `| connect all, ms | ${ms(ours.connect_all_ms)} (first \`/query_server ""\`) | ${ms(hub.connect_all_from_start_ms)} (from launch) |`,
            `| \`/list_servers\`: latency median / p99, µs | ${p(ours.list, 'p50_us')} / ${p(ours.list, 'p99_us')} | – |`,
            `| \`/list_servers\`: req/s at 1 connection | ${p(ours.list, 'rps')} | – |`,
            `| all servers with their tools (ours: \`/query_server\` naming the ${meta.scale_servers}; mcp-hub: \`GET /api/servers\`): latency median / p99, µs | ${p(ours.query_named, 'p50_us')} / ${p(ours.query_named, 'p99_us')} | ${p(hub.query, 'p50_us')} / ${p(hub.query, 'p99_us')} |`,
            `| same: req/s at 1 connection | ${p(ours.query_named, 'rps')} | ${p(hub.query, 'rps')} |`,
            `| same: response size, bytes | ${fmt(ours.query_bytes)} | ${fmt(hub.query_bytes)} |`,
            `| \`/query_server ""\` (also tries the built-in server${ours.builtin?.error ? ', not installed here' : ''}): latency median / p99, µs | ${p(ours.query, 'p50_us')} / ${p(ours.query, 'p99_us')} | – |`,
            `| one slow call, wall ms | ${spread(ours.one_ms, ms)} | ${spread(hub.one_ms, ms)} |`,
            `| ten slow calls on ten servers, wall ms | ${spread(ours.ten_ms, ms)} | ${spread(hub.ten_ms, ms)} |`,
            ...(ours.ten_one_server_ms ? [`| ten slow calls on one server, wall ms | ${spread(ours.ten_one_server_ms, ms)} | ${spread(hub.ten_one_server_ms, ms)} |`] : []),
            `| resident memory with all connected, MiB | ${mib(ours.memory.rss_kib)} | ${mib(hub.memory.rss_kib)} |`,
            ...(ours.servers_cpu_s !== undefined ? [`| processor time of the servers once connected (user + system), s | ${fmt(ours.servers_cpu_s, 1)} | ${fmt(hub.servers_cpu_s, 1)} |`] : []), '');
        if (ours.ten_one_server_ms) {
            const tenOverOne = pairedRatio(ours.ten_one_server_ms, ours.one_ms);
            const tenOverHub = pairedRatio(ours.ten_one_server_ms, hub.ten_one_server_ms);
            goals.push(['ten slow calls on one server ≤ 1.1× one call', `${fmt(tenOverOne.median, 3)}×`, tenOverOne.median <= 1.1],
                ['ten slow calls on one server ≤ 1.05× mcp-hub', `${fmt(tenOverHub.median, 3)}×`, tenOverHub.median <= 1.05]);
        }
        if (ours.servers_cpu_s !== undefined) {
            const floorMs = (1000 * Math.min(ours.servers_cpu_s, hub.servers_cpu_s)) / meta.cores;
            add(`The servers' own start is the floor here: with ${meta.cores} cores busy all along, no order of connecting can finish in less than `
                + `${ms(floorMs)} ms (the smaller processor time above ÷ the cores).`, '');
            goals.push([`${meta.scale_servers} servers connected ≥ 1.5× faster than mcp-hub`,
                `${fmt(hub.connect_all_from_start_ms / ours.connect_all_ms, 2)}× (floor ${fmt(hub.connect_all_from_start_ms / floorMs, 2)}×)`,
                hub.connect_all_from_start_ms >= 1.5 * ours.connect_all_ms]);
        }
    }
    if (results.big) {
        const b = results.big;
        const time = (side) => (side.failure ? `failed (${side.failure.replace(/\|/g, '/').slice(0, 160)})` : spread(side.ms, ms));
        add('## A 10 MiB tool result', '',
            `The fixture's \`blob\` tool returning ${fmt(meta.blob_bytes)} ASCII bytes, ${meta.reps} calls one after another. Peak memory: the process's high-water mark after the calls, and its growth over the mark before them.`, '',
            '| Measure | ours | mcp-hub | direct |', '|---|---:|---:|---:|',
            `| time per call, ms | ${time(b.ours)} | ${time(b.hub)} | ${ms(b.direct.p50_ms)} |`,
            `| peak resident memory (VmHWM), MiB | ${mib(b.ours.after.hwm_kib)} (+${mib(b.ours.after.hwm_kib - b.ours.before.hwm_kib)}) | ${mib(b.hub.after.hwm_kib)} (+${mib(b.hub.after.hwm_kib - b.hub.before.hwm_kib)}) | – |`,
            `| resident memory after, MiB | ${mib(b.ours.after.rss_kib)} | ${mib(b.hub.after.rss_kib)} | – |`, '');
        if (!b.ours.failure) {
            const perCall = median(b.ours.ms);
            const growthMib = (b.ours.after.hwm_kib - b.ours.before.hwm_kib) / 1024;
            goals.push(['10 MiB result: time per call ≤ 1.5× the direct client', `${(perCall / b.direct.p50_ms).toFixed(2)}×`, perCall <= 1.5 * b.direct.p50_ms]);
            goals.push(['10 MiB result: peak memory growth ≤ 30 MiB', `${growthMib.toFixed(1)} MiB`, growthMib <= 30]);
        }
    }
    if (results.churn) {
        const { series } = loadTables(results.churn);
        const cell = (who, field) => us(median(series('ping-reconnect', who, 1, field)));
        add('## A new connection for every request', '',
            'The ping again, but each request on a connection of its own ("Connection: close"), as clients without a connection pool send them. Run last, since every closed connection leaves a TIME_WAIT socket in the namespace.', '',
            '| Measure | ours | mcp-hub | ours ÷ mcp-hub |', '|---|---:|---:|---:|',
            `| latency median, µs | ${cell('ours', 'p50_us')} | ${cell('hub', 'p50_us')} | ${times(pairedRatio(series('ping-reconnect', 'ours', 1, 'p50_us'), series('ping-reconnect', 'hub', 1, 'p50_us')))} |`,
            `| latency p99, µs | ${cell('ours', 'p99_us')} | ${cell('hub', 'p99_us')} | ${times(pairedRatio(series('ping-reconnect', 'ours', 1, 'p99_us'), series('ping-reconnect', 'hub', 1, 'p99_us')))} |`,
            `| requests/s | ${cell('ours', 'rps')} | ${cell('hub', 'rps')} | ${times(pairedRatio(series('ping-reconnect', 'ours', 1, 'rps'), series('ping-reconnect', 'hub', 1, 'rps')))} |`, '');
    }
    if (goals.length) {
        add('## Goals', '', '| Goal | Measured | Met |', '|---|---:|---|',
            ...goals.map(([g, v, ok]) => `| ${g} | ${v} | ${ok ? 'yes' : '**no**'} |`), '');
    }
    return lines.join('\n');
}

// How many times better ours is than mcp-hub, per figure, in the direction where more is better.
function advantages(results) {
    const bars = [];
    if (results.load) {
        const { series } = loadTables(results.load);
        const better = (route, c, field, higherIsBetter) => {
            const r = pairedRatio(series(route, 'ours', c, field), series(route, 'hub', c, field)).median;
            return higherIsBetter ? r : 1 / r;
        };
        bars.push(['ping req/s, 1 conn', better('ping', 1, 'rps', true)], ['ping req/s, 16 conn', better('ping', 16, 'rps', true)],
            ['ping median latency', better('ping', 1, 'p50_us', false)],
            ['call req/s, 1 conn', better('call', 1, 'rps', true)], ['call req/s, 16 conn', better('call', 16, 'rps', true)],
            ['call median latency', better('call', 1, 'p50_us', false)],
            ['idle memory', results.load.memory.idle.hub.rss_kib / results.load.memory.idle.ours.rss_kib]);
    }
    if (results.churn) {
        const { series } = loadTables(results.churn);
        bars.push(['ping req/s, new conn. each', pairedRatio(series('ping-reconnect', 'ours', 1, 'rps'), series('ping-reconnect', 'hub', 1, 'rps')).median]);
    }
    if (results.startup) bars.push(['time to first ping', median(results.startup.hub.ping_ms) / median(results.startup.ours.ping_ms)]);
    if (results.big && !results.big.hub.failure && !results.big.ours.failure) {
        bars.push(['10 MiB result time', median(results.big.hub.ms) / median(results.big.ours.ms)]);
    }
    return bars.filter(([, v]) => Number.isFinite(v) && v > 0);
}

function chart(results, svgPath) {
    const bars = advantages(results);
    if (!bars.length) return false;
    const data = bars.map(([label, v], i) => `${i} "${label}" ${v}`).join('\n');
    const script = [
        'set terminal svg size 960,440 dynamic font "sans,11"',
        `set output "${svgPath}"`,
        'set title "ours vs mcp-hub: times better (log scale; 1 = equal)"',
        'set style fill solid 0.8 border -1', 'set boxwidth 0.6', 'set logscale y', 'set rmargin 10', 'set bmargin 8',
        `set yrange [${Math.min(0.5, ...bars.map(([, v]) => v / 1.5))}:*]`,
        'set xtics rotate by -30 left', 'set grid ytics', 'unset key', 'set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2',
        '$d << EOD', data, 'EOD',
        'plot $d using 1:3:xtic(2) with boxes lc rgb "#3b6ea8", $d using 1:3:(sprintf("%.1f×", $3)) with labels offset 0,0.7',
    ].join('\n');
    const r = spawnSync('gnuplot', [], { input: script, encoding: 'utf8' });
    return r.status === 0;
}

export async function writeReport(jsonPath) {
    const results = JSON.parse(readFileSync(jsonPath, 'utf8'));
    const dir = dirname(jsonPath);
    const stamp = basename(jsonPath, '.json');
    let md = render(results);
    const svg = join(dir, `${stamp}.svg`);
    if (chart(results, svg) && existsSync(svg)) {
        copyFileSync(svg, join(dir, 'latest.svg'));
        md += `\n![ours vs mcp-hub](${stamp}.svg)\n`;
    }
    writeFileSync(join(dir, `${stamp}.md`), md);
    writeFileSync(join(dir, 'latest.md'), md.replace(`(${stamp}.svg)`, '(latest.svg)'));
    console.error(`wrote ${join(dir, `${stamp}.md`)} and latest.md`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) await writeReport(process.argv[2]);
