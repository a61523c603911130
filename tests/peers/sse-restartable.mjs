// An MCP server over HTTP with Server-Sent Events (the official SDK's SSEServerTransport) that
// listens on a port given on the command line, so that a test can end it and start it again at
// the same address.
//
// Usage: node sse-restartable.mjs <port> [tag]     (port 0: the system chooses)
// GET /sse opens an event stream whose endpoint is /messages?sessionId=...
// Tools: "echo" {text} answers with the text; "whoami" answers {"tag", "pid"} as JSON text.
// Prints the bound port on stdout once listening.
import http from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const port = Number(process.argv[2] ?? '0');
const tag = process.argv[3] ?? '';
const transports = new Map();

const tools = [
  {
    name: 'echo',
    description: 'Answers with its text',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
  { name: 'whoami', description: 'Tag and process id of this server', inputSchema: { type: 'object', properties: {} } },
];

function makeServer() {
  const server = new Server({ name: 'sse-restartable', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, (request) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case 'echo':
        return { content: [{ type: 'text', text: String(args.text) }] };
      case 'whoami':
        return { content: [{ type: 'text', text: JSON.stringify({ tag, pid: process.pid }) }] };
      default:
        throw new Error(`no tool named ${request.params.name}`);
    }
  });
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://peer');
  if (req.method === 'GET' && url.pathname === '/sse') {
    const transport = new SSEServerTransport('/messages', res);
    transports.set(transport.sessionId, transport);
    res.on('close', () => transports.delete(transport.sessionId));
    await makeServer().connect(transport);
    return;
  }
  if (req.method === 'POST' && url.pathname === '/messages') {
    const transport = transports.get(url.searchParams.get('sessionId'));
    if (!transport) {
      res.writeHead(404).end('unknown session');
      return;
    }
    await transport.handlePostMessage(req, res);
    return;
  }
  res.writeHead(404).end('not found');
});

httpServer.listen(port, '127.0.0.1', () => console.log(String(httpServer.address().port)));
