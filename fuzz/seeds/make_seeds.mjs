// Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/, and documents nested a hundred
// thousand levels deep into fuzz/deep/<target>/ (too long to mutate: run.sh runs each once).
//
//   node fuzz/seeds/make_seeds.mjs
//
// The MCP seeds are what real servers answered: the reference server and the SDK test servers of
// tests/peers are run, asked exactly what our session asks (the same requests and ids), and their
// raw output (stdio lines, SSE bodies) is recorded. The HTTP, configuration, URL and settings seeds
// are the requests, files and values the tests use. Every JSON-reading target also gets deeply
// nested documents.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const peers = path.join(root, 'tests/peers');
const corpus = path.join(root, 'fuzz/corpus');
const deepCorpus = path.join(root, 'fuzz/deep');

function write(target, name, bytes) {
  const dir = path.join(name.startsWith('deep_') ? deepCorpus : corpus, target);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), bytes);
}

// The session's first byte: bit 0 SSE framing, bits 1-3 the piece size, bit 4 a tiny size bound.
const framing = { stdioWhole: 0x0e, stdioBytewise: 0x00, stdioPieces: 0x08, sseWhole: 0x0f, ssePieces: 0x05 };
const withControl = (control, text) => Buffer.concat([Buffer.from([control]), Buffer.from(text, 'binary')]);

// ---- deeply nested JSON ----
const depth = 100000;
const deep = {
  brackets_open: '['.repeat(depth),
  brackets_closed: '['.repeat(depth) + ']'.repeat(depth),
  objects_closed: '{"a":'.repeat(depth) + '1' + '}'.repeat(depth),
  mixed_open: '[{"a":'.repeat(depth / 2),
};

// Just beyond and just within the bound the service keeps (512 levels), small enough to mutate.
const nearBound = { over: '['.repeat(513) + ']'.repeat(513), under: '{"a":'.repeat(500) + '1' + '}'.repeat(500) };

// ---- what our session sends (ids and parameters as the session numbers them) ----
const initialize = {
  jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'qel-aiagent-mcp', version: '1.0.0' } },
};
const initialized = { jsonrpc: '2.0', method: 'notifications/initialized' };
const session = (toolName, args) => [
  initialize, initialized,
  { jsonrpc: '2.0', id: 1, method: 'tools/list' },
  { jsonrpc: '2.0', id: 2, method: 'ping' },
  { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: toolName, arguments: args } },
];

// Sends each request after the previous one was answered; the server's own requests are answered
// the way our session answers them. Resolves with everything the server wrote to stdout.
function recordStdio(args, messages) {
  return new Promise((resolve, reject) => {
    const child = spawn('node', args, { cwd: peers, stdio: ['pipe', 'pipe', 'ignore'] });
    let output = '';
    let pending = '';
    let next = 0;
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`no answer from ${args.join(' ')}`)); }, 30000);
    const sendNext = () => {
      while (next < messages.length) {
        const message = messages[next++];
        child.stdin.write(JSON.stringify(message) + '\n');
        if (message.id !== undefined) return;
      }
      clearTimeout(timer);
      child.kill('SIGKILL');
      resolve(output);
    };
    child.stdout.setEncoding('binary');
    child.stdout.on('data', (chunk) => {
      output += chunk;
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        let message;
        try { message = JSON.parse(line); } catch { continue; }
        if (message.method && message.id !== undefined) {
          child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } }) + '\n');
        } else if (message.id !== undefined && message.id === messages[next - 1]?.id) {
          sendNext();
        }
      }
    });
    child.on('error', reject);
    sendNext();
  });
}

// The same over HTTP with SSE: the raw event-stream body as the server sent it.
function recordSse(messages) {
  return new Promise((resolve, reject) => {
    const server = spawn('node', ['sse-sdk-server.mjs'], { cwd: peers, stdio: ['ignore', 'pipe', 'ignore'] });
    const timer = setTimeout(() => { server.kill('SIGKILL'); reject(new Error('no answer from the SSE server')); }, 30000);
    server.stdout.once('data', (portText) => {
      const port = Number(String(portText).trim().split('\n')[0]);
      http.get({ host: '127.0.0.1', port, path: '/sse' }, (response) => {
        let body = '';
        let endpoint = null;
        let next = 0;
        const post = () => {
          while (next < messages.length) {
            const message = messages[next++];
            const request = http.request({ host: '127.0.0.1', port, path: endpoint, method: 'POST',
              headers: { 'content-type': 'application/json' } });
            request.end(JSON.stringify(message));
            if (message.id !== undefined) return;
          }
          clearTimeout(timer);
          response.destroy();
          server.kill('SIGKILL');
          resolve(body);
        };
        response.setEncoding('binary');
        response.on('data', (chunk) => {
          body += chunk;
          if (!endpoint) {
            const found = /event: endpoint\r?\ndata: (.*)\r?\n/.exec(body);
            if (found) { endpoint = found[1]; post(); }
            return;
          }
          const answered = messages[next - 1]?.id;
          if (answered !== undefined && body.includes(`"id":${answered}`)) post();
        });
      }).on('error', reject);
    });
  });
}

async function mcpSeeds() {
  const everything = 'node_modules/@modelcontextprotocol/server-everything/dist/index.js';
  const recordings = {
    everything_echo: await recordStdio([everything, 'stdio'], session('echo', { message: 'hi' })),
    fault_echo: await recordStdio(['fault-server.mjs'], session('echo', { text: 'hi' })),
    fault_error: await recordStdio(['fault-server.mjs'], session('error', {})),
    fault_multi: await recordStdio(['fault-server.mjs'], session('multi', {})),
    fault_image: await recordStdio(['fault-server.mjs'], session('image', {})),
    fault_ask_client: await recordStdio(['fault-server.mjs'], session('ask-client', {})),
    fault_garbage: await recordStdio(['fault-server.mjs', 'garbage'], session('garbage', {})),
    fault_no_tools: await recordStdio(['fault-server.mjs', 'no-tools'], session('echo', { text: 'x' })),
  };
  for (const [name, output] of Object.entries(recordings)) {
    write('mcp_session_fuzzer', `stdio_${name}`, withControl(framing.stdioWhole, output));
    write('mcp_session_fuzzer', `stdio_${name}_bytewise`, withControl(framing.stdioBytewise, output));
  }
  const crlf = recordings.fault_echo.replace(/\n/g, '\r\n');
  write('mcp_session_fuzzer', 'stdio_crlf', withControl(framing.stdioPieces, crlf));

  const sse = await recordSse(session('echo', { text: 'hi' }));
  write('mcp_session_fuzzer', 'sse_sdk_echo', withControl(framing.sseWhole, sse));
  write('mcp_session_fuzzer', 'sse_sdk_echo_pieces', withControl(framing.ssePieces, sse));
  write('sse_parser_fuzzer', 'sdk_echo', withControl(0, sse));
  write('sse_parser_fuzzer', 'sdk_echo_cut', withControl(7, sse));
  const sseStream = (lines) => lines.map((line) => `event: message\ndata: ${line}\n\n`).join('');
  const answers = recordings.everything_echo.split('\n').filter((line) => line.length > 0);
  write('mcp_session_fuzzer', 'sse_everything', withControl(framing.sseWhole, 'event: endpoint\ndata: /messages?sessionId=1\n\n' + sseStream(answers)));

  // Deep documents where the session meets them: a whole line, an answer's result, a request's
  // id, a member of a batch.
  const result = (id, text) => `{"jsonrpc":"2.0","id":${id},"result":${text}}\n`;
  for (const [name, text] of Object.entries(nearBound)) {
    write('mcp_session_fuzzer', `bound_result_${name}`, withControl(framing.stdioWhole, answers[0] + '\n' + result(1, `{"tools":[{"name":"t","inputSchema":${text}}]}`)));
    write('http_request_fuzzer', `bound_params_${name}`,
      request('POST', '/call_tool', `{"agent_name": "default-agent", "tool_name": "alpha.echo", "params": {"x": ${text}}}`));
    write('config_scan_fuzzer', `bound_entry_${name}`, `{"mcpServers": {"a": {"command": "x", "env": ${text}}}}`);
  }
  write('mcp_session_fuzzer', 'deep_line_brackets_open', withControl(framing.stdioWhole, deep.brackets_open + '\n'));
  write('mcp_session_fuzzer', 'deep_line_mixed_open', withControl(framing.stdioWhole, deep.mixed_open + '\n'));
  write('mcp_session_fuzzer', 'deep_result_brackets', withControl(framing.stdioWhole, result(0, deep.brackets_closed)));
  write('mcp_session_fuzzer', 'deep_result_objects', withControl(framing.stdioWhole, result(0, deep.objects_closed)));
  write('mcp_session_fuzzer', 'deep_request_id', withControl(framing.stdioWhole, `{"jsonrpc":"2.0","id":${deep.brackets_closed},"method":"ping"}\n`));
  write('mcp_session_fuzzer', 'deep_batch_member', withControl(framing.stdioWhole, `[${deep.brackets_closed}]\n`));
  const initAnswer = answers[0] + '\n';
  write('mcp_session_fuzzer', 'deep_tool_schema', withControl(framing.stdioWhole,
    initAnswer + result(1, `{"tools":[{"name":"t","inputSchema":{"type":"object","properties":{"p":{"type":${deep.brackets_closed}}}}}]}`)));
  write('mcp_session_fuzzer', 'deep_tool_result', withControl(framing.stdioWhole,
    initAnswer + result(1, '{"tools":[]}') + result(2, '{}') + result(3, `{"content":[],"structuredContent":${deep.brackets_closed}}`)));
  write('mcp_session_fuzzer', 'deep_sse_message', withControl(framing.sseWhole, `event: message\ndata: ${result(0, deep.brackets_closed)}\n`));
}

// ---- HTTP requests as the assistant (and worse clients) send them ----
function request(method, target, body, headers = {}) {
  const lines = [`${method} ${target} HTTP/1.1`, 'Host: 127.0.0.1:30123'];
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  if (body !== undefined) {
    if (!('Content-Type' in headers)) lines.push('Content-Type: application/json');
    lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
  }
  return lines.join('\r\n') + '\r\n\r\n' + (body ?? '');
}

function httpSeeds() {
  const agent = '"agent_name": "default-agent"';
  const routes = {
    list_servers: `{${agent}}`,
    query_server_one: `{${agent}, "server_names": "alpha"}`,
    query_server_list: `{${agent}, "server_names": ["alpha", "β", "missing"]}`,
    list_tools: `{${agent}, "server_name": "alpha"}`,
    call_tool: `{${agent}, "tool_name": "alpha.echo", "params": {"text": "héllo", "n": [1, 2.5, null]}}`,
    start_server: `{${agent}, "server_name": "alpha"}`,
    stop_server: `{${agent}, "server_name": "alpha"}`,
    sync_servers: `{${agent}}`,
  };
  for (const [route, body] of Object.entries(routes)) {
    const target = '/' + route.replace(/_(one|list)$/, '');
    write('http_request_fuzzer', route, request('POST', target, body, { Connection: 'close' }));
  }
  write('http_request_fuzzer', 'ping', request('GET', '/ping', undefined));
  write('http_request_fuzzer', 'shutdown', request('POST', '/shutdown', ''));
  write('http_request_fuzzer', 'keep_alive_sequence',
    request('POST', '/start_server', routes.start_server) + request('GET', '/ping?x=1', undefined) +
    request('POST', '/call_tool', routes.call_tool) + request('POST', '/stop_server', routes.stop_server, { Connection: 'close' }));
  write('http_request_fuzzer', 'unknown_agent', request('POST', '/list_servers', '{"agent_name": "nobody"}'));
  write('http_request_fuzzer', 'wrong_types', request('POST', '/call_tool', '{"agent_name": 1, "tool_name": ["x"], "params": "p"}'));
  write('http_request_fuzzer', 'not_an_object', request('POST', '/list_tools', '[1, 2]'));
  write('http_request_fuzzer', 'bad_json', request('POST', '/list_tools', '{"agent_name": '));
  write('http_request_fuzzer', 'text_body', request('POST', '/list_servers', `{${agent}}`, { 'Content-Type': 'text/plain' }));
  write('http_request_fuzzer', 'wrong_method', request('GET', '/call_tool', undefined) + request('DELETE', '/nowhere', undefined));
  write('http_request_fuzzer', 'foreign_names', request('POST', '/list_servers', `{${agent}}`, { Origin: 'http://evil.example', Host: 'evil.example' }));
  write('http_request_fuzzer', 'http10', `POST /list_servers HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: ${routes.list_servers.length}\r\n\r\n${routes.list_servers}`);
  const chunked = Buffer.from(routes.call_tool);
  write('http_request_fuzzer', 'chunked', Buffer.concat([
    Buffer.from('POST /call_tool HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n'),
    Buffer.from(`a\r\n`), chunked.subarray(0, 10), Buffer.from(`\r\n${(chunked.length - 10).toString(16)}\r\n`), chunked.subarray(10),
    Buffer.from('\r\n0\r\n\r\n')]));
  write('http_request_fuzzer', 'deep_body_brackets', request('POST', '/list_servers', deep.brackets_closed));
  write('http_request_fuzzer', 'deep_body_objects', request('POST', '/list_servers', deep.objects_closed));
  write('http_request_fuzzer', 'deep_params_open',
    request('POST', '/call_tool', `{${agent}, "tool_name": "alpha.echo", "params": {"x": ${deep.mixed_open}}}`));
}

// ---- configuration files ----
function configSeeds() {
  const everything = { command: 'node', args: ['/usr/lib/node_modules/server-everything/dist/index.js', 'stdio'], env: { LOG: 'debug' } };
  const files = {
    local_and_remote: { mcpServers: { everything, remote: { url: 'http://127.0.0.1:8931/sse' } } },
    builtin_shape: { mcpServers: { 'qel-tools': { command: 'uvx', args: ['qel-tools'] } } },
    wrong_kinds: { mcpServers: { a: { command: 1 }, b: { command: 'x', args: 'y' }, c: { command: 'x', env: { K: 1 } }, d: { url: 2 }, e: [] } },
    no_servers: { mcpServers: {} },
    other_key: { servers: { a: { command: 'x' } } },
    unicode: { mcpServers: { 'ü-服务': { command: 'ünïcode', args: ['\u00a0', '\u{1F600}'], env: { 'Ä': 'ö' } } } },
  };
  for (const [name, document] of Object.entries(files)) write('config_scan_fuzzer', name, JSON.stringify(document, null, 2));
  write('config_scan_fuzzer', 'byte_order_mark', '\ufeff' + JSON.stringify(files.builtin_shape));
  write('config_scan_fuzzer', 'truncated', JSON.stringify(files.local_and_remote).slice(0, 40));
  write('config_scan_fuzzer', 'duplicate_names', '{"mcpServers": {"a": {"command": "x"}, "a": {"url": "http://[::1]:1/"}}}');
  write('config_scan_fuzzer', 'deep_brackets', deep.brackets_closed);
  write('config_scan_fuzzer', 'deep_objects', deep.objects_closed);
  write('config_scan_fuzzer', 'deep_entry', `{"mcpServers": {"a": {"command": "x", "args": ${deep.brackets_closed}}}}`);
  write('config_scan_fuzzer', 'deep_entry_open', `{"mcpServers": {"a": ${deep.brackets_open}`);
}

// ---- URLs: configured server URLs and endpoint references ----
function urlSeeds() {
  const urls = ['http://127.0.0.1:3001/mcp/sse?sessionId=1', 'https://example.com', 'HTTP://Example.COM:0080/a/./b/../c',
    'http://[2001:DB8::1]:8443/', 'http://[fe80::1%25eth0]/', 'http://127.0.0.1:3001@evil.example/m',
    '  http://exam\tple.com/\n ', 'http://example.com/a b?c d#frag', 'http://example.com/a/%2e%2E/b',
    '/messages?sessionId=abc', '../messages', '//evil.example/messages', '/\\evil.example/messages', '?sessionId=1',
    '#x', 'http:relative', 'ftp://example.com/', 'http://example.com:99999/'];
  urls.forEach((url, index) => write('url_fuzzer', `url_${index}`, url));
  write('sse_parser_fuzzer', 'endpoints', withControl(3,
    urls.map((url) => `event: endpoint\ndata: ${url.replace(/[\r\n]/g, '')}\n\n`).join('')));
  write('sse_parser_fuzzer', 'line_ends', withControl(1, '\ufeffid: 7\r\nretry: 1500\rdata: a\r\n: comment\ndata\n\revent: x\ndata: y\n\n'));
}

// ---- stored settings values: the first byte is the storage class (0 NULL, 1 integer, 2 real, 3 text, 4 blob) ----
function settingsSeeds() {
  const int64 = (value) => { const b = Buffer.alloc(8); b.writeBigInt64LE(value); return b; };
  const real = (value) => { const b = Buffer.alloc(8); b.writeDoubleLE(value); return b; };
  const seeds = {
    null: Buffer.from([0]),
    one: Buffer.concat([Buffer.from([1]), int64(1n)]),
    min: Buffer.concat([Buffer.from([1]), int64(-(2n ** 63n))]),
    real_half: Buffer.concat([Buffer.from([2]), real(0.5)]),
    real_inf: Buffer.concat([Buffer.from([2]), real(Infinity)]),
    real_nan: Buffer.concat([Buffer.from([2]), real(NaN)]),
    text_one: Buffer.from('\x03 1 ', 'binary'),
    text_signed: Buffer.from('\x03+0000', 'binary'),
    text_long: Buffer.from('\x03-' + '9'.repeat(400), 'binary'),
    text_unicode_space: Buffer.from([3, ...Buffer.from('\u3000\u00a01\u2029')]),
    text_true: Buffer.from('\x03true', 'binary'),
    blob_one: Buffer.from('\x041', 'binary'),
  };
  for (const [name, bytes] of Object.entries(seeds)) write('settings_value_fuzzer', name, bytes);
}

httpSeeds();
configSeeds();
urlSeeds();
settingsSeeds();
await mcpSeeds();
console.log(`seed corpora written to ${corpus} and ${deepCorpus}`);
