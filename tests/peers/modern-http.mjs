// A modern-only (MCP 2026-07-28) server over Streamable HTTP, built with the SDK's
// createMcpHandler (legacy: 'reject') and @modelcontextprotocol/node's toNodeHandler: no
// sessions, no GET stream; every POST carries its own _meta envelope and the MCP-Protocol-Version
// / Mcp-Method / Mcp-Name headers, and list changes come over subscriptions/listen.
//
// Usage: node modern-http.mjs [port] [--bad-header]     (listens on 127.0.0.1, port 0 = any)
// Prints the bound port on stdout, then one line per event: "cancelled slow",
// "post <Mcp-Method> <Mcp-Name or ->".
// Tools: see modern-tools.mjs.
import http from 'node:http';
import { createMcpHandler } from '@modelcontextprotocol/server';
import { toNodeHandler } from '@modelcontextprotocol/node';
import { makeModernServer } from './modern-tools.mjs';

const args = process.argv.slice(2);
const badHeader = args.includes('--bad-header');
const port = Number(args.find((arg) => /^\d+$/.test(arg)) ?? 0);
const report = (line) => process.stdout.write(`${line}\n`);

const handler = createMcpHandler(() => makeModernServer({
  name: 'modern-http',
  report,
  badHeader,
  // Each request has an instance of its own, so the change goes to every listen stream through
  // the handler's notifier; later instances list the added tool from the shared set.
  announce: () => handler.notify.toolsChanged(),
}), { legacy: 'reject', onerror: () => {} });
const serve = toNodeHandler(handler);

const server = http.createServer((req, res) => {
  if (req.method === 'POST') report(`post ${req.headers['mcp-method'] ?? '-'} ${req.headers['mcp-name'] ?? '-'}`);
  serve(req, res);
});
server.listen(port, '127.0.0.1', () => report(String(server.address().port)));
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => { handler.close().finally(() => process.exit(0)); });
}
