// The tools of the modern-only fixture servers (modern-stdio.mjs, modern-http.mjs), built with
// the SDK's 2026-07-28 server package. One definition serves both: the stdio server keeps one
// instance for its connection, the HTTP server makes one per request from the same factory.
//
// Tools:
//   echo {text}            answers with its text
//   pid {}                 answers with the serving process's id
//   slow {}                reports "started slow", then answers only when cancelled ("cancelled
//                          slow" is reported) or after 60 s
//   region {region, query} its "region" is mirrored into Mcp-Param-Region (x-mcp-header); the
//                          SDK rejects a call whose header does not match with -32020
//   add_tool {name}        adds a tool "name" (answering "added <name>") and announces the change
//                          to every subscriptions/listen stream that asked for tool changes
//   bad_header {ratio}     annotated with x-mcp-header on a number, which the MCP specification
//                          forbids: a client must leave it out of the listing (only listed when
//                          the server is started with --bad-header)
import { McpServer, fromJsonSchema } from '@modelcontextprotocol/server';
import { z } from 'zod';

const added = new Set();

function regionSchema() {
  return fromJsonSchema({
    type: 'object',
    properties: {
      region: { type: 'string', description: 'Where to run', 'x-mcp-header': 'Region' },
      query: { type: 'string' },
    },
    required: ['region', 'query'],
  });
}

function badHeaderSchema() {
  return fromJsonSchema({
    type: 'object',
    properties: { ratio: { type: 'number', 'x-mcp-header': 'Ratio' } },
  });
}

function registerAdded(server, name) {
  server.registerTool(name, { description: `Added at run time`, inputSchema: {} },
    async () => ({ content: [{ type: 'text', text: `added ${name}` }] }));
}

// `report(line)` tells the test what happened; `announce()` publishes a tool-list change.
export function makeModernServer({ name, report, announce, badHeader }) {
  const server = new McpServer({ name, version: '1.0.0' }, { capabilities: { tools: { listChanged: true } } });
  server.registerTool('echo', { description: 'Answers with its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }));
  server.registerTool('pid', { description: 'Answers with its process id', inputSchema: {} },
    async () => ({ content: [{ type: 'text', text: String(process.pid) }] }));
  server.registerTool('slow', { description: 'Answers when cancelled', inputSchema: {} },
    async (_args, ctx) => {
      const signal = ctx.mcpReq.signal;
      report('started slow');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 60000);
        signal.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
      });
      if (signal.aborted) report('cancelled slow');
      return { content: [{ type: 'text', text: signal.aborted ? 'cancelled' : 'done' }] };
    });
  server.registerTool('region', { description: 'Runs a query in a region', inputSchema: regionSchema() },
    async ({ region, query }) => ({ content: [{ type: 'text', text: `${query} in ${region}` }] }));
  server.registerTool('add_tool', { description: 'Adds a tool', inputSchema: { name: z.string() } },
    async ({ name: toolName }) => {
      added.add(toolName);
      announce(server, toolName);
      return { content: [{ type: 'text', text: `will add ${toolName}` }] };
    });
  if (badHeader) {
    server.registerTool('bad_header', { description: 'Broken header annotation', inputSchema: badHeaderSchema() },
      async () => ({ content: [{ type: 'text', text: 'should not be callable' }] }));
  }
  for (const toolName of added) registerAdded(server, toolName);
  return server;
}

export { registerAdded };
