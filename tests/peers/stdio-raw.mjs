// A hand-driven JSON-RPC peer for what an SDK server never does on its own: answers with string
// ids, errors that name no request, unsupported protocol versions, lines dribbled out byte by byte.
//
//   node stdio-raw.mjs <mode>
//
//   string-ids            answers every request with its id as a string ("1" for 1)
//   unsupported-version   answers initialize with protocol version "1999-01-01"
//   dribble               writes each answer one byte at a time, ending lines with CRLF
//   plain                 answers each request in one line, as asked
//
// In every mode the initialize answer is followed at once by a notification and by an error
// response without an id; tools/list lists one tool "echo"; tools/call echoes its arguments, except
// for a tool named "unknown-content", which answers with a content item of a kind MCP does not know,
// and one named "result-type", which answers with the resultType its argument "kind" names (as a
// server of MCP 2026-07-28 does, which no SDK server does on this handshake) and the whole params
// of the request as its text.
import { writeSync } from 'node:fs';
import process from 'node:process';
import readline from 'node:readline';

const mode = process.argv[2] ?? 'string-ids';

function writeAll(text) {
  const bytes = Buffer.from(text);
  let offset = 0;
  while (offset < bytes.length) {
    try {
      offset += writeSync(1, bytes, offset);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

async function send(message) {
  const line = JSON.stringify(message);
  if (mode !== 'dribble') return writeAll(line + '\n');
  for (const ch of line + '\r\n') {
    writeAll(ch);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const answerId = (id) => (mode === 'string-ids' ? String(id) : id);

async function handle(message) {
  if (message.id === undefined) return; // notifications from the client
  const id = answerId(message.id);
  switch (message.method) {
    case 'initialize':
      await send({
        jsonrpc: '2.0',
        id,
        result: {
          protocolVersion: mode === 'unsupported-version' ? '1999-01-01' : message.params.protocolVersion,
          capabilities: { tools: {} },
          serverInfo: { name: 'stdio-raw', version: '1.0.0' },
        },
      });
      await send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hello' } });
      await send({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error (raw peer)' } });
      return;
    case 'tools/list':
      return send({ jsonrpc: '2.0', id, result: { tools: [{ name: 'echo', inputSchema: { type: 'object' } }] } });
    case 'tools/call':
      if (message.params.name === 'result-type') {
        const content = [{ type: 'text', text: JSON.stringify(message.params) }];
        return send({ jsonrpc: '2.0', id, result: { resultType: message.params.arguments.kind, content } });
      }
      if (message.params.name === 'unknown-content')
        return send({ jsonrpc: '2.0', id, result: { content: [{ type: 'hologram', shape: { sides: 3 } }] } });
      return send({
        jsonrpc: '2.0',
        id,
        result: { content: [{ type: 'text', text: JSON.stringify(message.params.arguments ?? {}) }] },
      });
    case 'ping':
      return send({ jsonrpc: '2.0', id, result: {} });
    default:
      return send({ jsonrpc: '2.0', id, error: { code: -32601, message: 'Method not found' } });
  }
}

let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const message = JSON.parse(line);
  queue = queue.then(() => handle(message));
});
