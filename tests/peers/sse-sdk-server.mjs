// An MCP server over HTTP with Server-Sent Events, built with the official SDK's SSEServerTransport.
//
// Usage: node sse-sdk-server.mjs [host]        (default host 127.0.0.1; "::1" for IPv6)
// GET /sse opens an event stream whose endpoint is /messages?sessionId=...
// Tools: "echo" {text} answers with the text; "end_stream" ends the event stream and never answers.
// Prints the bound port on stdout, then "stream closed" whenever an event stream has ended.
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { z } from 'zod';

const host = process.argv[2] ?? '127.0.0.1';
const transports = new Map();

function makeServer(transport) {
  const server = new McpServer({ name: 'sse-sdk-server', version: '1.0.0' });
  server.registerTool('echo', { description: 'Answers with its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }));
  server.registerTool('end_stream', { description: 'Ends the event stream instead of answering' }, async () => {
    await transport.close();
    return new Promise(() => {});
  });
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://peer');
  if (req.method === 'GET' && url.pathname === '/sse') {
    const transport = new SSEServerTransport('/messages', res);
    transports.set(transport.sessionId, transport);
    res.on('close', () => {
      transports.delete(transport.sessionId);
      console.log('stream closed');
    });
    await makeServer(transport).connect(transport);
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

httpServer.listen(0, host, () => console.log(String(httpServer.address().port)));
