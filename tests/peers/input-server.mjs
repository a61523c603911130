// An MCP stdio server, written with the official SDK, whose tools ask the client for input during
// the call: the answers they get are what their results say.
//
// Tools:
//   ask_name       one form elicitation (name: string, required; age: integer, default 30), then the
//                  elicitation's action and content as JSON
//   ask_twice      two form elicitations one after the other, then both answers
//   ask_all        a form elicitation, a URL elicitation, a sampling request and a roots request,
//                  one after the other, then every outcome (an error as {"error": message})
//   last_outcome   the outcome of the latest finished call of the tools above ("none" before)
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import {
    CallToolRequestSchema, CreateMessageResultSchema, ElicitResultSchema, ListRootsResultSchema, ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

const noArgs = { type: 'object', properties: {} };
const tools = ['ask_name', 'ask_twice', 'ask_all', 'last_outcome'].map((name) => ({ name, inputSchema: noArgs }));
const nameForm = {
    mode: 'form',
    message: 'Who are you?',
    requestedSchema: {
        type: 'object',
        properties: { name: { type: 'string', minLength: 1 }, age: { type: 'integer', default: 30 } },
        required: ['name'],
    },
};
let lastOutcome = 'none';

const server = new Server({ name: 'input-server', version: '1.0.0' }, { capabilities: { tools: {} } });
// No time limit of the SDK's own: the client's hold decides how long a question waits.
const asking = { timeout: 3_600_000 };
const ask = async (method, params, schema) => {
    try {
        return await server.request({ method, params }, schema, asking);
    } catch (error) {
        return { error: error.message };
    }
};
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const name = request.params.name;
    if (name === 'last_outcome') return { content: [{ type: 'text', text: lastOutcome }] };
    let outcome;
    if (name === 'ask_name') {
        outcome = await ask('elicitation/create', nameForm, ElicitResultSchema);
    } else if (name === 'ask_twice') {
        const first = await ask('elicitation/create', nameForm, ElicitResultSchema);
        const second = await ask('elicitation/create', { ...nameForm, message: 'And again?' }, ElicitResultSchema);
        outcome = [first, second];
    } else if (name === 'ask_all') {
        outcome = {
            form: await ask('elicitation/create', nameForm, ElicitResultSchema),
            url: await ask('elicitation/create',
                { mode: 'url', message: 'Sign in', elicitationId: 'e-1', url: 'https://example.invalid/login' },
                ElicitResultSchema),
            sampling: await ask('sampling/createMessage',
                { messages: [{ role: 'user', content: { type: 'text', text: 'Say hi' } }], maxTokens: 10 },
                CreateMessageResultSchema),
            roots: await ask('roots/list', {}, ListRootsResultSchema),
        };
    } else {
        throw new Error(`Unknown tool: ${name}`);
    }
    lastOutcome = JSON.stringify(outcome);
    return { content: [{ type: 'text', text: lastOutcome }] };
});
await server.connect(new StdioServerTransport());
