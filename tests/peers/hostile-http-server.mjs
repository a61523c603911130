// A raw MCP server over Streamable HTTP (node:http, no SDK) that attacks its client the ways no SDK
// server would, for the service's tests.
//
// Usage: node hostile-http-server.mjs <mode>     (listens on 127.0.0.1 at any port)
// Prints the bound port on stdout, then one line per event the tests look for:
// "get <Last-Event-ID>", "auth <Authorization header>", "query <query of the URL>".
// Modes:
//   flood-before-initialize  answers initialize with an event stream of notifications that never
//                            brings the response
//   wide-initialize          an initialize result with 200,000 members
//   wide-batch               tools/call answered as a JSON batch whose response has 200,000 members
//   retry-zero               tools/call answered with an event stream that ends at once with a new
//                            event id and "retry: 0"; every resume (GET) the same
//   basic-auth               401 unless the request has Basic credentials for user:s3cr3t
// Tool: "echo" {text}.
import http from 'node:http';

const [mode = 'basic-auth'] = process.argv.slice(2);
const wideMembers = 200000;
let eventId = 0;

function wide(object) {
  for (let i = 0; i < wideMembers; i++) object[`m${i}`] = i;
  return object;
}

function json(res, message) {
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(message));
}

// An event stream that closes at once, resumable after no wait at all.
function endAtOnce(res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  res.end(`id: e${++eventId}\nretry: 0\ndata: \n\n`);
}

function flood(res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  const event = `data: ${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message',
    params: { level: 'info', data: 'x'.repeat(4000) } })}\n\n`.repeat(16);
  let open = true;
  res.on('close', () => { open = false; });
  const more = () => {
    while (open && res.write(event)) {}
    if (open) res.once('drain', more);
  };
  more();
}

function answer(message, res) {
  const { id, method } = message;
  if (id === undefined) {
    res.writeHead(202).end();
    return;
  }
  if (method === 'initialize') {
    if (mode === 'flood-before-initialize') return flood(res);
    const result = { protocolVersion: '2025-06-18', capabilities: { tools: {} },
      serverInfo: { name: `hostile-http-${mode}`, version: '1.0.0' } };
    return json(res, { jsonrpc: '2.0', id, result: mode === 'wide-initialize' ? wide(result) : result });
  }
  if (method === 'tools/list') {
    return json(res, { jsonrpc: '2.0', id, result: { tools: [
      { name: 'echo', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } }] } });
  }
  if (method === 'tools/call') {
    if (mode === 'retry-zero') return endAtOnce(res);
    const result = { content: [{ type: 'text', text: String(message.params?.arguments?.text ?? '') }] };
    if (mode === 'wide-batch') return json(res, [{ jsonrpc: '2.0', id, result: wide(result) }]);
    return json(res, { jsonrpc: '2.0', id, result });
  }
  if (method === 'ping') return json(res, { jsonrpc: '2.0', id, result: {} });
  return json(res, { jsonrpc: '2.0', id, error: { code: -32601, message: 'Method not found' } });
}

const server = http.createServer(async (req, res) => {
  if (mode === 'basic-auth') {
    const url = new URL(req.url, 'http://localhost');
    console.log(`auth ${req.headers.authorization ?? ''}`);
    console.log(`query ${url.search}`);
    if (req.headers.authorization !== `Basic ${Buffer.from('user:s3cr3t').toString('base64')}`) {
      res.writeHead(401, { 'WWW-Authenticate': 'Basic' }).end();
      return;
    }
  }
  if (req.method === 'GET') {
    console.log(`get ${req.headers['last-event-id'] ?? ''}`);
    if (mode === 'retry-zero') return endAtOnce(res);
    res.writeHead(405).end();
    return;
  }
  if (req.method === 'DELETE') {
    res.writeHead(200).end();
    return;
  }
  const parts = [];
  for await (const part of req) parts.push(part);
  answer(JSON.parse(Buffer.concat(parts).toString('utf8')), res);
});

server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)));
