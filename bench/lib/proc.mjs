// Child processes of the benchmark: each runs in a process group of its own, so that it can be ended
// with all the MCP servers it started, and nothing else.
import { spawn } from 'node:child_process';
import { openSync, closeSync, readFileSync, readdirSync } from 'node:fs';

export function startGroup(command, args, { env, cwd, logFile }) {
    const out = openSync(logFile, 'a');
    const child = spawn(command, args, { env, cwd, detached: true, stdio: ['ignore', out, out] });
    closeSync(out);
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    return { child, pid: child.pid, exited };
}

export async function endGroup(handle, graceMs = 5000) {
    const timer = (ms) => new Promise((resolve) => setTimeout(() => resolve('timeout'), ms));
    if (handle.child.exitCode === null && handle.child.signalCode === null) {
        try { process.kill(-handle.pid, 'SIGTERM'); } catch { /* already gone */ }
        if ((await Promise.race([handle.exited, timer(graceMs)])) === 'timeout') {
            try { process.kill(-handle.pid, 'SIGKILL'); } catch { /* already gone */ }
            await handle.exited;
        }
    }
    // Servers started by the process may outlive it in its group; they belong to this run only.
    try { process.kill(-handle.pid, 'SIGKILL'); } catch { /* group empty */ }
}

// Resident set of one process (not its children), in KiB: current and peak.
export function memoryOf(pid) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) ?? [])[1]);
    return { rss_kib: field('VmRSS'), hwm_kib: field('VmHWM') };
}

// Processor time (user + system, seconds) used so far by every process below `pid`, the process itself apart.
export function cpuOfDescendants(pid) {
    const ticksPerSecond = 100; // USER_HZ on Linux
    const stats = new Map();
    for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const text = readFileSync(`/proc/${entry}/stat`, 'utf8');
            // Fields after the command name, which may hold spaces and parentheses.
            const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
            stats.set(Number(entry), { parent: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
        } catch { /* ended meanwhile */ }
    }
    let ticks = 0;
    const below = new Set([pid]);
    for (let grew = true; grew;) {
        grew = false;
        for (const [child, { parent, ticks: t }] of stats) {
            if (below.has(parent) && !below.has(child)) {
                below.add(child);
                ticks += t;
                grew = true;
            }
        }
    }
    return ticks / ticksPerSecond;
}

export function run(command, args, { env, input } = {}) {
    return new Promise((resolve, reject) => {
        const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (d) => { stdout += d; });
        child.stderr.on('data', (d) => { stderr += d; });
        child.on('error', reject);
        child.on('exit', (code) => (code === 0 ? resolve(stdout)
            : reject(new Error(`${command} ${args.join(' ')} exited with ${code}: ${stderr.slice(-2000)}`))));
        child.stdin.end(input ?? '');
    });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
