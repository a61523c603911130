// An MCP stdio server for the agent tests, written with the official SDK.
//
// Options:
//   --tag TEXT        text that the "whoami" tool reports (tells apart servers and their arguments)
//   --pid-file PATH   write this process's id there at start
//   --no-tools        offer no tools capability at all, so that a tools list fails
//   --exit-at-start   end before the handshake
//   --wire-journal PATH  append "ping", "pong" (its answer sent) and "call NAME" there, in the order
//                     the requests arrive and the ping answers leave
import { writeFileSync, appendFileSync, existsSync } from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema, PingRequestSchema } from '@modelcontextprotocol/sdk/types.js';

function option(name) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : undefined;
}
const tag = option('--tag') ?? '';
const pidFile = option('--pid-file');
if (pidFile) writeFileSync(pidFile, String(process.pid));
if (process.argv.includes('--exit-at-start')) process.exit(3);
const withTools = !process.argv.includes('--no-tools');
const wireJournal = option('--wire-journal');
const wire = (line) => { if (wireJournal) appendFileSync(wireJournal, `${line}\n`); };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (t) => ({ type: 'text', text: t });
const noArgs = { type: 'object', properties: {} };

const tools = [
    { name: 'whoami', description: 'Tag and process id of this server.', inputSchema: noArgs },
    {
        name: 'echo',
        description: 'Echoes the text.',
        inputSchema: { type: 'object', properties: { text: { type: 'string', description: 'what to echo' } }, required: ['text'] },
    },
    {
        name: 'hold',
        description: 'Notes its start in a journal file, waits until a release file exists, notes its end.',
        inputSchema: {
            type: 'object',
            properties: { journal: { type: 'string' }, release: { type: 'string' }, label: { type: 'string' } },
            required: ['journal', 'release', 'label'],
        },
    },
    {
        name: 'note',
        description: 'Appends a label to a journal file.',
        inputSchema: { type: 'object', properties: { journal: { type: 'string' }, label: { type: 'string' } } },
    },
    { name: 'fail', description: 'Reports a failure in its result.', inputSchema: noArgs },
    { name: 'nothing', description: 'Returns no content.', inputSchema: noArgs },
    { name: 'several', description: 'Returns three text items.', inputSchema: noArgs },
    { name: 'picture', description: 'Returns an image first, then a text.', inputSchema: noArgs },
    { name: 'T.U', description: 'A tool whose name holds a full stop.', inputSchema: noArgs },
    { name: 'ignore-pings', description: 'From now on, pings are never answered.', inputSchema: noArgs },
    {
        name: 'slow-pings',
        description: 'From now on, pings are answered after the given milliseconds.',
        inputSchema: { type: 'object', properties: { ms: { type: 'number' } }, required: ['ms'] },
    },
    {
        name: 'overlap',
        description: 'Waits until a release file exists; answers with the most calls of it that ran at once meanwhile.',
        inputSchema: { type: 'object', properties: { release: { type: 'string' } }, required: ['release'] },
    },
    {
        name: 'rich',
        description: '\u3000\u00a0 Searches files.\n\t\u2003',
        inputSchema: {
            type: 'object',
            $schema: 'http://json-schema.org/draft-07/schema#',
            properties: {
                query: { type: 'string', description: '搜索词', minLength: 1, default: 'x' },
                limit: { type: 'integer', minimum: 1, maximum: 50, description: 'most results' },
                mode: { enum: ['fast', 'exact'] },
                filters: {
                    type: 'object',
                    description: 'narrowing',
                    properties: { ext: { type: 'string' } },
                    additionalProperties: false,
                },
                paths: { type: 'array', items: { type: 'string' } },
                maybe: { type: ['string', 'null'], description: 'optional text' },
            },
            required: ['query', 'mode'],
            additionalProperties: false,
        },
    },
];

let answerPings = true;
let pingDelayMs = 0;
let overlapping = 0;

async function call(name, args) {
    switch (name) {
        case 'whoami':
            return { content: [text(JSON.stringify({ tag, pid: process.pid, args: process.argv.slice(2) }))] };
        case 'echo':
            return { content: [text(String(args.text))] };
        case 'hold':
            appendFileSync(args.journal, `${args.label} start\n`);
            while (!existsSync(args.release)) await sleep(20);
            appendFileSync(args.journal, `${args.label} end\n`);
            return { content: [text(`${args.label} released`)] };
        case 'note':
            appendFileSync(args.journal, `${args.label}\n`);
            return { content: [text(args.label)] };
        case 'fail':
            return { isError: true, content: [text('the tool failed on purpose')] };
        case 'nothing':
            return { content: [] };
        case 'several':
            return { content: [text('first'), text('second'), text('third')] };
        case 'picture':
            return { content: [{ type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' }, text('caption')] };
        case 'T.U':
            return { content: [text('T.U was called')] };
        case 'ignore-pings':
            answerPings = false;
            return { content: [text('pings ignored from now on')] };
        case 'slow-pings':
            pingDelayMs = Number(args.ms);
            return { content: [text(`pings answered after ${pingDelayMs} ms from now on`)] };
        case 'overlap': {
            overlapping += 1;
            let most = overlapping;
            while (!existsSync(args.release)) {
                most = Math.max(most, overlapping);
                await sleep(20);
            }
            most = Math.max(most, overlapping);
            await sleep(50);  // the others see this one too
            overlapping -= 1;
            return { content: [text(String(most))] };
        }
        default:
            throw new Error(`no tool ${name}`);
    }
}

const server = new Server({ name: 'agent-tools', version: '1.0.0' }, { capabilities: withTools ? { tools: {} } : {} });
server.setRequestHandler(PingRequestSchema, async () => {
    wire('ping');
    if (!answerPings) return new Promise(() => {});
    if (pingDelayMs > 0) await sleep(pingDelayMs);
    wire('pong');
    return {};
});
if (withTools) {
    server.setRequestHandler(ListToolsRequestSchema, () => ({ tools }));
    server.setRequestHandler(CallToolRequestSchema, (request) => {
        wire(`call ${request.params.name}`);
        return call(request.params.name, request.params.arguments ?? {});
    });
}
await server.connect(new StdioServerTransport());
