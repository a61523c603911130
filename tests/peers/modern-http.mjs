// A modern-only (MCP 2026-07-28) server over Streamable HTTP, built with the SDK's
// createMcpHandler (legacy: 'reject') and @modelcontextprotocol/node's toNodeHandler: no
// sessions, no GET stream; every POST carries its own _meta envelope and the MCP-Protocol-Version
// / Mcp-Method / Mcp-Name headers, and list changes come over subscriptions/listen.
//
// Usage: node modern-http.mjs [port] [--bad-header] [--legacy-only] [--journal FILE]
//   (listens on 127.0.0.1, port 0 = any)
// Prints the bound port on stdout, then one line per event: "post <Mcp-Method> <Mcp-Name or ->",
// "started slow", "cancelled slow", "closed <Mcp-Method> <Mcp-Name>" when a client ends a POST's
// stream before its answer; with --journal the port and the events also go to FILE. --legacy-only serves the same tools the 2025 way instead (stateless Streamable HTTP,
// initialize, no server/discover), for comparison.
// Tools: see modern-tools.mjs.
import { appendFileSync } from 'node:fs';
import http from 'node:http';
import { createMcpHandler } from '@modelcontextprotocol/server';
import { NodeStreamableHTTPServerTransport, toNodeHandler } from '@modelcontextprotocol/node';
import { makeModernServer } from './modern-tools.mjs';

const args = process.argv.slice(2);
const badHeader = args.includes('--bad-header');
const legacyOnly = args.includes('--legacy-only');
const journal = args.includes('--journal') ? args[args.indexOf('--journal') + 1] : null;
const port = Number(args.find((arg) => /^\d+$/.test(arg)) ?? 0);
const report = (line) => {
  process.stdout.write(`${line}\n`);
  if (journal) appendFileSync(journal, `${line}\n`);
};

const handler = createMcpHandler(() => makeModernServer({
  name: 'modern-http',
  report,
  badHeader,
  // Each request has an instance of its own, so the change goes to every listen stream through
  // the handler's notifier; later instances list the added tool from the shared set.
  announce: () => handler.notify.toolsChanged(),
}), { legacy: 'reject', onerror: () => {} });
const modern = toNodeHandler(handler);
// One server and transport per request, as a stateless 2025 server does.
async function legacy(req, res) {
  const server = makeModernServer({ name: 'modern-http', report, badHeader, announce: () => {} });
  const transport = new NodeStreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on('close', () => { transport.close(); server.close(); });
  await server.connect(transport);
  await transport.handleRequest(req, res);
}
const serve = legacyOnly ? legacy : modern;

const server = http.createServer((req, res) => {
  if (req.method === 'POST') {
    const what = `${req.headers['mcp-method'] ?? '-'} ${req.headers['mcp-name'] ?? '-'}`;
    report(`post ${what}`);
    // A stream the client closes before the answer is how an HTTP request is cancelled.
    res.on('close', () => { if (!res.writableFinished) report(`closed ${what}`); });
  }
  Promise.resolve(serve(req, res)).catch(() => res.destroy());
});
server.listen(port, '127.0.0.1', () => report(String(server.address().port)));
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => { handler.close().finally(() => process.exit(0)); });
}
