// An MCP server built on the official SDK that misbehaves on request, for the client's tests.
//
//   node fault-server.mjs [mode] [number]
//
// Modes (default "normal"):
//   normal                 serves the tools below
//   exit-before-handshake  exits with status 3 before reading anything
//   no-tools               lists no tools
//   no-pings               never answers a ping
//   garbage                prints a non-JSON line to stdout before serving
//   stderr-flood           writes <number> bytes to stderr before serving (blocks if nobody reads)
//   grandchild             starts "sleep" sharing its stdout and stderr, then serves
//   leave-child            starts "sleep" in its own group, exits when stdin ends, leaves sleep behind
//   linger                 does not exit when stdin ends (but SIGTERM ends it)
//   stubborn               ignores stdin end and SIGTERM
//
// Tools: echo {text}, error, image, multi, empty, hang, die, pid, env {name},
// flood {bytes}, huge {bytes}, garbage, ask-client.
import { spawn } from 'node:child_process';
import { writeSync } from 'node:fs';
import process from 'node:process';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ListToolsRequestSchema,
  PingRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2] ?? 'normal';
const number = Number(process.argv[3] ?? '0');

function writeAll(fd, text) {
  const bytes = Buffer.from(text);
  let offset = 0;
  while (offset < bytes.length) {
    try {
      offset += writeSync(fd, bytes, offset);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

if (mode === 'exit-before-handshake') {
  writeAll(2, 'fault-server: leaving before the handshake\n');
  process.exit(3);
}
if (mode === 'stderr-flood') {
  const line = 'x'.repeat(99) + '\n';
  for (let written = 0; written < number; written += line.length) writeAll(2, line);
}
if (mode === 'garbage') writeAll(1, 'this line is not JSON\n');
if (mode === 'grandchild') spawn('sleep', ['1000'], { stdio: ['ignore', 'inherit', 'inherit'] });
if (mode === 'leave-child') spawn('sleep', ['1000'], { stdio: 'ignore' }).unref();
if (mode === 'linger' || mode === 'stubborn') setInterval(() => {}, 1000);
if (mode === 'stubborn') process.on('SIGTERM', () => writeAll(2, 'fault-server: ignoring SIGTERM\n'));

const tools = [
  { name: 'echo', description: 'Returns its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] } },
  { name: 'error', description: 'Fails as a tool', inputSchema: { type: 'object', properties: {} } },
  { name: 'image', inputSchema: { type: 'object', properties: {} } },
  { name: 'multi', inputSchema: { type: 'object', properties: {} } },
  { name: 'empty', inputSchema: { type: 'object', properties: {} } },
  { name: 'hang', inputSchema: { type: 'object', properties: {} } },
  { name: 'die', inputSchema: { type: 'object', properties: {} } },
  { name: 'pid', inputSchema: { type: 'object', properties: {} } },
  { name: 'env', inputSchema: { type: 'object', properties: { name: { type: 'string' } } } },
  { name: 'flood', inputSchema: { type: 'object', properties: { bytes: { type: 'number' } } } },
  { name: 'huge', inputSchema: { type: 'object', properties: { bytes: { type: 'number' } } } },
  { name: 'garbage', inputSchema: { type: 'object', properties: {} } },
  { name: 'ask-client', inputSchema: { type: 'object', properties: {} } },
];

const server = new Server(
  { name: 'fault-server', version: '1.0.0' },
  { capabilities: { tools: { listChanged: true }, logging: {} } },
);

const text = (value) => ({ content: [{ type: 'text', text: String(value) }] });

server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: mode === 'no-tools' ? [] : tools }));

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const args = request.params.arguments ?? {};
  switch (request.params.name) {
    case 'echo':
      return text(args.text);
    case 'error':
      return { isError: true, content: [{ type: 'text', text: 'the tool failed on purpose' }] };
    case 'image':
      return { content: [{ type: 'image', data: Buffer.from('not really a png').toString('base64'), mimeType: 'image/png' }] };
    case 'multi':
      return { content: [{ type: 'text', text: 'first' }, { type: 'text', text: 'second' }, { type: 'text', text: 'third' }] };
    case 'empty':
      return { content: [] };
    case 'hang':
      return new Promise(() => {});
    case 'die':
      process.exit(7);
    case 'pid':
      return text(process.pid);
    case 'env':
      return text(JSON.stringify(process.env[args.name] ?? null));
    case 'flood': {
      const line = 'y'.repeat(99) + '\n';
      for (let written = 0; written < args.bytes; written += line.length) writeAll(2, line);
      return text('flooded');
    }
    case 'huge':
      writeAll(1, '{"padding":"' + 'z'.repeat(args.bytes) + '"}\n');
      return new Promise(() => {});
    case 'garbage':
      writeAll(1, 'garbage between messages\n');
      return text('after garbage');
    case 'ask-client': {
      const outcomes = [];
      try {
        await server.ping();
        outcomes.push('ping answered');
      } catch (error) {
        outcomes.push(`ping failed: ${error.message}`);
      }
      try {
        await server.request({ method: 'custom/unknown', params: {} }, EmptyResultSchema);
        outcomes.push('unknown answered');
      } catch (error) {
        outcomes.push(`unknown failed: ${error.code}`);
      }
      return text(outcomes.join('; '));
    }
    default:
      throw new Error(`no tool named ${request.params.name}`);
  }
});

if (mode === 'no-pings') server.setRequestHandler(PingRequestSchema, () => new Promise(() => {}));

server.oninitialized = () => {
  // Notifications the client must accept and ignore, right after the handshake.
  server.sendToolListChanged().catch(() => {});
  server.sendLoggingMessage({ level: 'info', data: 'fault-server ready' }).catch(() => {});
};

await server.connect(new StdioServerTransport());
