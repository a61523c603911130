// A modern-only (MCP 2026-07-28) server over stdio, built with the SDK's serveStdio: it answers
// server/discover and requests carrying the per-request _meta envelope, and refuses initialize
// (legacy: 'reject'), as a server that no longer speaks the legacy era does.
//
// Usage: node modern-stdio.mjs [--bad-header]
// Reports events on stderr, one line each: "cancelled slow".
// Tools: see modern-tools.mjs. A tool added by add_tool is announced with
// notifications/tools/list_changed on each subscriptions/listen stream that asked for it.
import { serveStdio } from '@modelcontextprotocol/server/stdio';
import { makeModernServer, registerAdded } from './modern-tools.mjs';

const badHeader = process.argv.includes('--bad-header');
const report = (line) => process.stderr.write(`${line}\n`);

serveStdio(() => makeModernServer({
  name: 'modern-stdio',
  report,
  badHeader,
  // The connection's one instance sends list_changed itself when a tool is registered; the
  // entry routes it onto the listen streams.
  announce: (server, toolName) => registerAdded(server, toolName),
}), { legacy: 'reject', onerror: (error) => report(`error ${error.message}`) });
