// A modern-only (MCP 2026-07-28) server over stdio, built with the SDK's serveStdio: it answers
// server/discover and requests carrying the per-request _meta envelope, and refuses initialize
// (legacy: 'reject'), as a server that no longer speaks the legacy era does.
//
// Usage: node modern-stdio.mjs [--bad-header] [--legacy-only] [--journal FILE]
// Reports events on stderr, one line each: "started slow", "cancelled slow"; with --journal also
// appends them to FILE, which outlives the process for the test to read. --legacy-only serves the
// same tools the 2025 way instead (initialize, no server/discover), for comparison.
// Tools: see modern-tools.mjs. A tool added by add_tool is announced with
// notifications/tools/list_changed on each subscriptions/listen stream that asked for it.
import { appendFileSync } from 'node:fs';
import { serveStdio, StdioServerTransport } from '@modelcontextprotocol/server/stdio';
import { makeModernServer, registerAdded } from './modern-tools.mjs';

const args = process.argv.slice(2);
const badHeader = args.includes('--bad-header');
const legacyOnly = args.includes('--legacy-only');
const journal = args.includes('--journal') ? args[args.indexOf('--journal') + 1] : null;
const report = (line) => {
  process.stderr.write(`${line}\n`);
  if (journal) appendFileSync(journal, `${line}\n`);
};

const make = () => makeModernServer({
  name: 'modern-stdio',
  report,
  badHeader,
  // The connection's one instance sends list_changed itself when a tool is registered; the
  // entry routes it onto the listen streams.
  announce: (server, toolName) => registerAdded(server, toolName),
});
if (legacyOnly) await make().connect(new StdioServerTransport());
else serveStdio(make, { legacy: 'reject', onerror: (error) => report(`error ${error.message}`) });
