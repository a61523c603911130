// An MCP stdio server on the official SDK with the faults that real third-party servers showed.
//
//   node real-faults-server.mjs [mode] [--journal PATH]
//
// Modes (default "normal"):
//   normal          serves the tools below
//   true-schema     one tool's property schema is `true` (valid JSON Schema)
//   paged           tools/list answers in three pages (nextCursor)
//   repeat-cursor   tools/list answers page after page with the same cursor
//
// Tools:
//   joined          text, an embedded text resource, an image and another text
//   image-only      an image and nothing else
//   cut-emoji       a text cut in the middle of an emoji (a lone surrogate in the JSON)
//   bad-utf8        answers with a line holding a byte that is not UTF-8
//   string-id       first answers with the request's id as a string, then properly
//   unparsable      answers with a line cut short, then never properly
//   too-deep        answers nested 2000 levels deep, then never properly
//   hang            never answers; notes "cancelled <requestId>" in the journal when the client
//                   cancels it (notifications/cancelled)
//   pid             this process's id
//   daemon          starts "sleep 1000" in a session of its own (it leaves our process group) and
//                   answers with its process id
import { spawn } from 'node:child_process';
import { appendFileSync, writeSync } from 'node:fs';
import process from 'node:process';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2] && !process.argv[2].startsWith('--') ? process.argv[2] : 'normal';
const journalAt = process.argv.indexOf('--journal');
const journal = journalAt >= 0 ? process.argv[journalAt + 1] : undefined;
const note = (line) => journal && appendFileSync(journal, `${line}\n`);

function writeRaw(bytes) {
  let offset = 0;
  while (offset < bytes.length) {
    try {
      offset += writeSync(1, bytes, offset);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

const noArgs = { type: 'object', properties: {} };
const names = ['joined', 'image-only', 'cut-emoji', 'bad-utf8', 'string-id', 'unparsable', 'too-deep', 'hang', 'pid', 'daemon'];
const tools = names.map((name) => ({ name, inputSchema: noArgs }));
if (mode === 'true-schema') {
  tools.push({ name: 'anything', inputSchema: { type: 'object', properties: { value: true } } });
}

const pages = [tools.slice(0, 3), tools.slice(3, 6), tools.slice(6)];

const server = new Server({ name: 'real-faults', version: '1.0.0' }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  if (mode === 'paged') {
    const page = Number(request.params?.cursor ?? '0');
    return page + 1 < pages.length ? { tools: pages[page], nextCursor: String(page + 1) } : { tools: pages[page] };
  }
  if (mode === 'repeat-cursor') return { tools: request.params?.cursor ? pages[1] : pages[0], nextCursor: 'again' };
  return { tools };
});

const text = (t) => ({ type: 'text', text: t });
const image = { type: 'image', data: Buffer.from('not really a png').toString('base64'), mimeType: 'image/png' };

server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
  const id = extra.requestId;
  switch (request.params.name) {
    case 'joined':
      return {
        content: [
          text('first file'),
          { type: 'resource', resource: { uri: 'file:///second', mimeType: 'text/plain', text: 'second file' } },
          image,
          text('third file'),
        ],
      };
    case 'image-only':
      return { content: [image] };
    case 'cut-emoji':
      // What a tool gets when it cuts a string by UTF-16 units: half of "😀".
      return { content: [text('smile \ud83d')] };
    case 'bad-utf8':
      writeRaw(Buffer.concat([
        Buffer.from(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"content":[{"type":"text","text":"bad `),
        Buffer.from([0xff]),
        Buffer.from(' byte"}]}}\n'),
      ]));
      return new Promise(() => {});
    case 'string-id':
      writeRaw(Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: String(id), result: { content: [text('answer to the string id')] } }) + '\n'));
      await new Promise((resolve) => setTimeout(resolve, 300));
      return { content: [text('answer to the number id')] };
    case 'unparsable':
      writeRaw(Buffer.from(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"content":[{"type":"text","text":"cut\n`));
      return new Promise(() => {});
    case 'too-deep':
      writeRaw(Buffer.from(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"deep":${'['.repeat(2000)}${']'.repeat(2000)}}}\n`));
      return new Promise(() => {});
    case 'hang':
      note(`started ${id}`);
      return new Promise((resolve) => {
        extra.signal.addEventListener('abort', () => note(`cancelled ${id}`));
      });
    case 'pid':
      return { content: [text(String(process.pid))] };
    case 'daemon': {
      const child = spawn('sleep', ['1000'], { detached: true, stdio: 'ignore' });
      child.unref();
      return { content: [text(String(child.pid))] };
    }
    default:
      throw new Error(`no tool named ${request.params.name}`);
  }
});

await server.connect(new StdioServerTransport());
