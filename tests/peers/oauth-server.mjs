// An MCP server behind OAuth for the end-to-end tests: the protected resource (the official SDK's
// StreamableHTTPServerTransport, stateless, at /mcp) and its own authorization server on the same
// origin (discovery documents, dynamic registration, an authorization endpoint that approves at
// once, a token endpoint that rotates refresh tokens: a refresh token works once).
//
// Usage: node oauth-server.mjs [--expires-in seconds]
// Prints "port N", then one line per event the tests look for:
//   "register", "authorize <scope>", "token authorization_code", "token refresh_token <refresh token>",
//   "issued <access token> <refresh token>", "refused <reason>".
// POST /revoke makes every access token issued so far invalid (the server's own revocation).
// Tool: "echo" {text}.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const args = process.argv.slice(2);
const expiresIn = args.includes('--expires-in') ? Number(args[args.indexOf('--expires-in') + 1]) : 3600;
let origin = '';
const accessTokens = new Set();
const refreshTokens = new Set();
const codes = new Map();

function issue() {
  const access = `at-${randomBytes(12).toString('hex')}`;
  const refresh = `rt-${randomBytes(12).toString('hex')}`;
  accessTokens.add(access);
  refreshTokens.add(refresh);
  console.log(`issued ${access} ${refresh}`);
  return { access_token: access, token_type: 'Bearer', expires_in: expiresIn, refresh_token: refresh, scope: 'echo' };
}

async function readBody(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  return Buffer.concat(parts).toString('utf8');
}

function json(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers }).end(JSON.stringify(body));
}

function makeServer() {
  const server = new McpServer({ name: 'oauth-server', version: '1.0.0' });
  server.registerTool('echo', { description: 'Answers with its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }));
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, origin);
  if (url.pathname === '/.well-known/oauth-protected-resource/mcp') {
    return json(res, 200, { resource: `${origin}/mcp`, authorization_servers: [origin], scopes_supported: ['echo'] });
  }
  if (url.pathname === '/.well-known/oauth-authorization-server') {
    return json(res, 200, {
      issuer: origin, authorization_endpoint: `${origin}/authorize`, token_endpoint: `${origin}/token`,
      registration_endpoint: `${origin}/register`, response_types_supported: ['code'],
      grant_types_supported: ['authorization_code', 'refresh_token'], code_challenge_methods_supported: ['S256'],
      token_endpoint_auth_methods_supported: ['none'], authorization_response_iss_parameter_supported: true,
    });
  }
  if (url.pathname === '/register' && req.method === 'POST') {
    const body = JSON.parse(await readBody(req));
    console.log('register');
    return json(res, 201, { client_id: `client-${randomBytes(4).toString('hex')}`, redirect_uris: body.redirect_uris });
  }
  if (url.pathname === '/authorize') {
    console.log(`authorize ${url.searchParams.get('scope') ?? ''}`);
    const code = randomBytes(8).toString('hex');
    codes.set(code, url.searchParams.get('code_challenge'));
    const target = new URL(url.searchParams.get('redirect_uri'));
    target.searchParams.set('code', code);
    target.searchParams.set('state', url.searchParams.get('state'));
    target.searchParams.set('iss', origin);
    res.writeHead(302, { Location: target.toString() }).end();
    return;
  }
  if (url.pathname === '/token' && req.method === 'POST') {
    const form = new URLSearchParams(await readBody(req));
    const grant = form.get('grant_type');
    if (form.get('resource') !== `${origin}/mcp`) {
      console.log('refused resource');
      return json(res, 400, { error: 'invalid_target' });
    }
    if (grant === 'authorization_code') {
      console.log('token authorization_code');
      if (!codes.delete(form.get('code'))) return json(res, 400, { error: 'invalid_grant' });
      return json(res, 200, issue());
    }
    if (grant === 'refresh_token') {
      const refresh = form.get('refresh_token');
      console.log(`token refresh_token ${refresh}`);
      if (!refreshTokens.delete(refresh)) {
        console.log('refused refresh token');
        return json(res, 400, { error: 'invalid_grant' });
      }
      return json(res, 200, issue());
    }
    return json(res, 400, { error: 'unsupported_grant_type' });
  }
  if (url.pathname === '/revoke' && req.method === 'POST') {
    accessTokens.clear();
    return json(res, 200, {});
  }
  if (url.pathname === '/mcp') {
    const token = (req.headers.authorization ?? '').replace(/^Bearer /, '');
    if (!accessTokens.has(token)) {
      const challenge = `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource/mcp", scope="echo"`;
      return json(res, 401, { error: 'invalid_token' }, { 'WWW-Authenticate': challenge });
    }
    if (req.method !== 'POST') return res.writeHead(405).end();
    const body = JSON.parse(await readBody(req));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const server = makeServer();
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
    return;
  }
  res.writeHead(404).end();
});

httpServer.listen(0, '127.0.0.1', () => {
  origin = `http://127.0.0.1:${httpServer.address().port}`;
  console.log(`port ${httpServer.address().port}`);
});
