// An MCP server over Streamable HTTP, built with the official SDK's StreamableHTTPServerTransport.
//
// Usage: node streamable-sdk-server.mjs <mode> [port]     (listens on 127.0.0.1, port 0 = any)
// Prints the bound port on stdout, then one line per event the tests look for:
// "initialize", "delete", "get <Last-Event-ID>", "header <value of X-Api-Key>"; with the
// environment variable REPORT_MCP_METHOD set also "post <Mcp-Method or ->" for every POST.
// Modes:
//   stateful        sessions (Mcp-Session-Id), answers as event streams
//   stateless-json  no sessions, every answer one application/json message
//   require-header  as stateful, but 401 unless X-Api-Key is "let-me-in"
//   resumable       as stateful with an event store and a retry time of 100 ms
//   no-ping         as stateful, but ping is answered with "method not found"
//   stateful-400    as stateful, but an unknown session id is answered with 400, as the SDK's
//                   stateful example and the reference server do
// Tools: "echo" {text} (prints "call echo <text>"); "drop" {text} closes its own answer stream, then answers with the text
// after 300 ms (received only by a client that resumes the stream).
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const [mode = 'stateful', portArg = '0'] = process.argv.slice(2);
const stateless = mode === 'stateless-json';
const transports = new Map();

class MemoryEventStore {
  events = new Map();
  async storeEvent(streamId, message) {
    const id = `${streamId}_${randomUUID()}`;
    this.events.set(id, { streamId, message });
    return id;
  }
  async getStreamIdForEventId(eventId) {
    return this.events.get(eventId)?.streamId;
  }
  async replayEventsAfter(lastEventId, { send }) {
    const entries = [...this.events.entries()];
    const start = entries.findIndex(([id]) => id === lastEventId);
    if (start < 0) return '';
    const streamId = entries[start][1].streamId;
    for (const [id, { streamId: sid, message }] of entries.slice(start + 1)) {
      if (sid === streamId && Object.keys(message).length > 0) await send(id, message);
    }
    return streamId;
  }
}

function makeServer() {
  const server = new McpServer({ name: `streamable-sdk-server-${mode}`, version: '1.0.0' });
  server.registerTool('echo', { description: 'Answers with its text', inputSchema: { text: z.string() } },
    async ({ text }) => {
      console.log(`call echo ${text}`);
      return { content: [{ type: 'text', text }] };
    });
  server.registerTool('drop', { description: 'Closes its answer stream, answers later', inputSchema: { text: z.string() } },
    async ({ text }, extra) => {
      const transport = transports.get(extra.sessionId);
      transport?.closeSSEStream(extra.requestId);
      await new Promise((resolve) => setTimeout(resolve, 300));
      return { content: [{ type: 'text', text }] };
    });
  if (mode === 'no-ping') server.server.removeRequestHandler('ping');
  return server;
}

async function readJson(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  const text = Buffer.concat(parts).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  if (process.env.REPORT_MCP_METHOD && req.method === 'POST') console.log(`post ${req.headers['mcp-method'] ?? '-'}`);
  if (mode === 'require-header') {
    console.log(`header ${req.headers['x-api-key'] ?? ''}`);
    if (req.headers['x-api-key'] !== 'let-me-in') {
      res.writeHead(401, { 'WWW-Authenticate': 'Bearer' }).end('{"error":"unauthorized"}');
      return;
    }
  }
  if (req.method === 'DELETE') console.log('delete');
  if (req.method === 'GET') console.log(`get ${req.headers['last-event-id'] ?? ''}`);
  const body = req.method === 'POST' ? await readJson(req) : undefined;
  if (body?.method === 'initialize') console.log('initialize');

  if (stateless) {
    if (req.method !== 'POST') {
      res.writeHead(405).end();
      return;
    }
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const server = makeServer();
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
    return;
  }

  const sessionId = req.headers['mcp-session-id'];
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport) {
    if (sessionId || body?.method !== 'initialize') {
      const status = sessionId && mode !== 'stateful-400' ? 404 : 400;
      const message = status === 404 ? 'Session not found' : 'Bad Request: No valid session ID provided';
      res.writeHead(status, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', error: { code: status === 404 ? -32001 : -32000, message }, id: null }));
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => transports.set(id, transport),
      ...(mode === 'resumable' ? { eventStore: new MemoryEventStore(), retryInterval: 100 } : {}),
    });
    transport.onclose = () => { if (transport.sessionId) transports.delete(transport.sessionId); };
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

httpServer.listen(Number(portArg), '127.0.0.1', () => console.log(String(httpServer.address().port)));
