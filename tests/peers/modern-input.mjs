// A modern-only (MCP 2026-07-28) server over stdio whose tools ask for input the way that revision
// asks: tools/call answers with an input_required result (the SDK's inputRequired), and the retry
// brings the answers (ctx.mcpReq.inputResponses) and the server's requestState back.
//
// Usage: node modern-input.mjs
// Tools:
//   order {item}  asks "Where to?" under the key "where" (form: city, express with default false),
//                 then "Sure?" under "sure" (form: ok), keeping the first answer in its requestState
//                 (non-ASCII text), then answers with the JSON text {"item", "where", "sure"}: the
//                 first answer as the requestState brought it back, the second as given. A question
//                 declined or cancelled ends the call at once: {"item", "declined": key}. A
//                 requestState it did not give answers {"bad_state": the state}.
//   summarise {}  asks for a completion of the client's model under "llm" (without requestState);
//                 answers with {"text", "state"}: the completion's text and the requestState the
//                 retry carried (none expected).
import { McpServer, inputRequired, inputResponse } from '@modelcontextprotocol/server';
import { serveStdio } from '@modelcontextprotocol/server/stdio';
import { z } from 'zod';

const where = {
  message: 'Where to?',
  requestedSchema: {
    type: 'object',
    properties: { city: { type: 'string' }, express: { type: 'boolean', default: false } },
    required: ['city'],
  },
};
const sure = {
  message: 'Sure?',
  requestedSchema: { type: 'object', properties: { ok: { type: 'boolean' } }, required: ['ok'] },
};
const text = (value) => ({ content: [{ type: 'text', text: JSON.stringify(value) }] });

function makeServer() {
  const server = new McpServer({ name: 'modern-input', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.registerTool('order', { description: 'Orders an item', inputSchema: { item: z.string() } },
    async ({ item }, ctx) => {
      const state = ctx.mcpReq.requestState();
      const responses = ctx.mcpReq.inputResponses;
      if (state === undefined) {
        return inputRequired({ inputRequests: { where: inputRequired.elicit(where) }, requestState: 'step=where' });
      }
      const key = state === 'step=where' ? 'where' : 'sure';
      const answer = inputResponse(responses, key);
      if (answer.kind === 'elicit' && answer.action !== 'accept') return text({ item, declined: key });
      if (state === 'step=where') {
        return inputRequired({ inputRequests: { sure: inputRequired.elicit(sure) },
          requestState: `step=sûre✓;${JSON.stringify(responses.where)}` });
      }
      if (!state.startsWith('step=sûre✓;')) return text({ bad_state: state });
      return text({ item, where: JSON.parse(state.slice('step=sûre✓;'.length)), sure: responses.sure });
    });
  server.registerTool('summarise', { description: 'Summarises with the client\'s model', inputSchema: {} },
    async (_args, ctx) => {
      const answer = inputResponse(ctx.mcpReq.inputResponses, 'llm');
      if (answer.kind === 'sampling') return text({ text: answer.result.content.text, state: ctx.mcpReq.requestState() ?? null });
      return inputRequired({ inputRequests: { llm: inputRequired.createMessage({
        messages: [{ role: 'user', content: { type: 'text', text: 'Summarise' } }], maxTokens: 10 }) } });
    });
  return server;
}

serveStdio(makeServer, { legacy: 'reject', onerror: (error) => process.stderr.write(`error ${error.message}\n`) });
