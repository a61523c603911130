// The official SDK's client against our built-in server: connects over stdio (the SDK checks every
// answer against the protocol's schemas), lists the tools and calls the read-only ones.
//   node builtin-sdk-client.mjs <qel-mcp-servers binary> <home directory>
// Prints one JSON document: the server's name, the tool names, and each call's outcome.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, home] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: [],
  env: { HOME: home, PATH: "/usr/bin:/bin" },
  stderr: "inherit",
});
const client = new Client({ name: "sdk-check", version: "1.0.0" });
await client.connect(transport);

const report = { server: client.getServerVersion(), tools: [], calls: {} };
const { tools } = await client.listTools();
report.tools = tools.map((tool) => tool.name);
const calls = {
  get_current_time: { timezone: "Europe/Paris" },
  get_system_info: {},
  get_disk_usage: {},
  get_power_status: {},
  list_directory: { path: "~" },
  search_files: { pattern: "*.txt" },
  read_text_file: { path: "hello.txt" },
  open_uri: { uri: "gopher://example.org/" },
};
for (const [name, args] of Object.entries(calls)) {
  const result = await client.callTool({ name, arguments: args });
  report.calls[name] = { isError: result.isError === true, text: result.content[0]?.text ?? null,
                         structured: result.structuredContent !== undefined };
}
await client.ping();
await client.close();
console.log(JSON.stringify(report));
