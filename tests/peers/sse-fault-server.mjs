// Event-stream servers that misbehave at the HTTP or byte level, for the SSE client transport.
//
// Usage: node sse-fault-server.mjs <scenario> [argument...]
// Prints the bound port on stdout (listening on 127.0.0.1), then "stream closed" whenever an event
// stream has ended. Scenarios:
//   endpoint <data>        endpoint event with <data>, where "{origin}" stands for http://127.0.0.1:<port>
//                          and "{authority}" for 127.0.0.1:<port>;
//                          a POST to any path is answered 202 and echoed on every open stream as a
//                          message event {"method","path","contentType","body"}
//   post-status <code>     endpoint /messages; POSTs answered with <code>, or never when <code> is "never"
//   no-endpoint            comments and a message event, but never an endpoint
//   get-status <code>      the GET answered with <code> (302 redirects elsewhere)
//   html                   the GET answered 200 with text/html
//   end-before-endpoint    a comment, then the stream ends
//   end-on-post            a POST is answered 202, then every stream ends
//   hang-post-then-end     a POST is never answered, and every stream ends
//   keepalive <count>      endpoint, then <count> comments 200 ms apart, then the message "done"
//   big <bytes>            endpoint, the message "small", then a message of <bytes> bytes
//   pieces-chunked         a tricky stream written piece by piece with chunked encoding, then the end
//   pieces-close           the same without chunked encoding, ended by closing the connection
//   tls <cert> <key>       https; endpoint /messages, then a message {"servername": <SNI received>};
//                          POSTs are echoed as for "endpoint"
//   ping-flood <count>     endpoint /messages, then <count> ping requests at once; each POST is answered
//                          202 after 20 ms; once all are answered prints
//                          "answered <n> most-in-flight <m> connections <c>"
//   flood-before-endpoint  message events as fast as the connection takes them, never an endpoint
//   trickle-before-endpoint  a small message event every 50 ms, never an endpoint
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import fs from 'node:fs';

const [scenario, ...args] = process.argv.slice(2);
const streams = new Set();
let origin = '';
let authority = '';

function openStream(res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  res.socket?.setNoDelay(true);
  res.flushHeaders();
  streams.add(res);
  res.on('close', () => {
    streams.delete(res);
    console.log('stream closed');
  });
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

async function echo(req, res) {
  const body = await readBody(req);
  res.writeHead(202, { 'Content-Type': 'text/plain' }).end('Accepted');
  const report = { method: req.method, path: req.url, contentType: req.headers['content-type'], body };
  for (const stream of streams) stream.write(`event: message\ndata: ${JSON.stringify(report)}\n\n`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Cut where parsers go wrong: inside the byte order mark, between CR and LF, inside JSON.
const pieces = [
  Buffer.from([0xef]), Buffer.from([0xbb, 0xbf]),
  ': comment\r', '\nevent: endpoint\r\ndata: /messages\r', '\n\r',
  '\nevent: ping\ndata: ignored\n\n',
  'id: 1\ndata: {"a":', '1}\n\ndata: line1\r\ndata: line2\r\n',
  '\r\ndata: x\r', '\r',
];

async function writePieces(write) {
  for (const piece of pieces) {
    write(piece);
    await sleep(20);
  }
}

const flood = { inFlight: 0, most: 0, answered: 0, sockets: new Set() };

async function handle(req, res) {
  if (req.method === 'POST') {
    switch (scenario) {
      case 'ping-flood': {
        flood.sockets.add(req.socket);
        flood.most = Math.max(flood.most, ++flood.inFlight);
        const body = await readBody(req);
        await sleep(20);
        --flood.inFlight;
        res.writeHead(202, { 'Content-Type': 'text/plain' }).end('Accepted');
        if (JSON.parse(body).result && ++flood.answered === Number(args[0]))
          console.log(`answered ${flood.answered} most-in-flight ${flood.most} connections ${flood.sockets.size}`);
        return;
      }
      case 'post-status': {
        await readBody(req);
        if (args[0] === 'never') return;
        const code = Number(args[0]);
        res.writeHead(code, { 'Content-Type': 'text/plain' }).end(code === 204 ? '' : `status ${code} from the fault server`);
        return;
      }
      case 'end-on-post':
        await readBody(req);
        res.writeHead(202).end();
        for (const stream of streams) stream.end();
        return;
      case 'hang-post-then-end':
        await readBody(req);
        for (const stream of streams) stream.end();
        return;
      default:
        await echo(req, res);
        return;
    }
  }
  switch (scenario) {
    case 'endpoint':
      openStream(res);
      res.write(`event: endpoint\ndata: ${args[0].replaceAll('{origin}', origin).replaceAll('{authority}', authority)}\n\n`);
      return;
    case 'no-endpoint':
      openStream(res);
      res.write('event: message\ndata: {}\n\n');
      setInterval(() => res.write(': waiting\n\n'), 200).unref();
      return;
    case 'get-status': {
      const code = Number(args[0]);
      res.writeHead(code, code === 302 ? { Location: 'http://127.0.0.1:1/sse' } : {}).end('no stream here');
      return;
    }
    case 'html':
      res.writeHead(200, { 'Content-Type': 'text/html' }).end('<html></html>');
      return;
    case 'end-before-endpoint':
      openStream(res);
      res.end(': nothing to see\n\n');
      return;
    case 'keepalive': {
      openStream(res);
      res.write('event: endpoint\ndata: /messages\n\n');
      for (let i = 0; i < Number(args[0]); ++i) {
        await sleep(200);
        res.write(': ping\n\n');
      }
      res.write('data: done\n\n');
      return;
    }
    case 'big':
      openStream(res);
      res.write('event: endpoint\ndata: /messages\n\n');
      res.write('data: small\n\n');
      res.write(`data: ${'x'.repeat(Number(args[0]))}\n\n`);
      return;
    case 'pieces-chunked':
      openStream(res);
      await writePieces((piece) => res.write(piece));
      res.end();
      return;
    case 'ping-flood':
      openStream(res);
      res.write('event: endpoint\ndata: /messages\n\n');
      for (let id = 1; id <= Number(args[0]); ++id)
        res.write(`event: message\ndata: {"jsonrpc":"2.0","id":${id},"method":"ping"}\n\n`);
      return;
    case 'flood-before-endpoint': {
      openStream(res);
      const chunk = 'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/message"}\n\n'.repeat(1000);
      const more = () => { while (res.write(chunk)); };
      res.on('drain', more);
      more();
      return;
    }
    case 'trickle-before-endpoint':
      openStream(res);
      setInterval(() => res.write('event: message\ndata: {"jsonrpc":"2.0","method":"notifications/message"}\n\n'), 50).unref();
      return;
    case 'tls':
      openStream(res);
      res.write('event: endpoint\ndata: /messages\n\n');
      res.write(`data: ${JSON.stringify({ servername: req.socket.servername ?? null })}\n\n`);
      return;
    default:  // post-status, end-on-post, hang-post-then-end
      openStream(res);
      res.write('event: endpoint\ndata: /messages\n\n');
      return;
  }
}

function listen(server, scheme) {
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    authority = `127.0.0.1:${port}`;
    origin = `${scheme}://${authority}`;
    console.log(String(port));
  });
}

if (scenario === 'pieces-close') {
  // Raw bytes: no chunked encoding and no length, so the body ends only when the connection does.
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    socket.once('data', async () => {
      socket.write('HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n');
      await writePieces((piece) => socket.write(piece));
      socket.end();
    });
  });
  listen(server, 'http');
} else if (scenario === 'tls') {
  const server = https.createServer({ cert: fs.readFileSync(args[0]), key: fs.readFileSync(args[1]) }, handle);
  listen(server, 'https');
} else {
  listen(http.createServer(handle), 'http');
}
