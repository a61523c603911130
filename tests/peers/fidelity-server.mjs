// An MCP stdio server, written with the official SDK, whose tools return every kind of result item,
// declare a schema given on the command line, and add or remove tools while connected (announcing
// each change with notifications/tools/list_changed before the call that made it is answered).
//
// Options:
//   --tag TEXT      what "whoami" and the plain tools answer with
//   --schema JSON   the input schema of the tool "shapes"
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

function option(name) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : undefined;
}
const tag = option('--tag') ?? '';
const noArgs = { type: 'object', properties: {} };
const shapes = JSON.parse(option('--schema') ?? JSON.stringify(noArgs));

const text = (t) => ({ type: 'text', text: t });
// The 8 bytes of the PNG signature.
const image = { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' };

const results = {
    'image-only': { content: [image] },
    'text-image-text': { content: [text('above'), image, text('below')] },
    'resource-link': {
        content: [{ type: 'resource_link', uri: 'file:///project/README.md', name: 'README.md', mimeType: 'text/markdown' }],
    },
    blob: {
        content: [{ type: 'resource', resource: { uri: 'file:///project/logo.bin', mimeType: 'application/octet-stream', blob: 'AAECAwQ=' } }],
    },
    'structured-only': { content: [], structuredContent: { temperature: 21.5, conditions: 'sunny' } },
};

// Names for the safe-name tests: a full stop, what it becomes, and two names beyond 64 characters
// that differ only at their end.
const plain = ['whoami', 'T.U', 'T_U', 'long_' + 'x'.repeat(70) + '1', 'long_' + 'x'.repeat(70) + '2'];

const tools = new Map();
for (const name of Object.keys(results)) tools.set(name, { name, inputSchema: noArgs });
for (const name of plain) tools.set(name, { name, inputSchema: noArgs });
tools.set('shapes', { name: 'shapes', title: 'Shapes', annotations: { readOnlyHint: true }, inputSchema: shapes });
const nameArg = { type: 'object', properties: { name: { type: 'string' } }, required: ['name'] };
tools.set('add-tool', { name: 'add-tool', description: 'Adds a tool of that name.', inputSchema: nameArg });
tools.set('remove-tool', { name: 'remove-tool', description: 'Removes the tool of that name.', inputSchema: nameArg });

const server = new Server({ name: 'fidelity', version: '1.0.0' }, { capabilities: { tools: { listChanged: true } } });
server.setRequestHandler(ListToolsRequestSchema, () => ({ tools: [...tools.values()] }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args = {} } = request.params;
    if (!tools.has(name)) throw new McpError(ErrorCode.InvalidParams, `Tool ${name} not found`);
    if (name in results) return results[name];
    if (name === 'add-tool' || name === 'remove-tool') {
        if (name === 'add-tool') tools.set(args.name, { name: args.name, inputSchema: noArgs });
        else tools.delete(args.name);
        await server.sendToolListChanged();
        return { content: [text(`${name} ${args.name}`)] };
    }
    if (name === 'shapes') return { content: [text(JSON.stringify(args))] };
    return { content: [text(`${tag} ${name} ${process.pid}`)] };
});
await server.connect(new StdioServerTransport());
