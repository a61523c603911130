// The reference server-everything, bound to 127.0.0.1 only (on its own it listens on every
// interface, where tests must not offer traffic).
//
// Usage: node everything-loopback.mjs streamableHttp|sse [port]     (port 0 or none: any free port)
// Prints "port <n>" on stdout once it listens (among the server's own lines).
import net from 'node:net';

process.env.PORT = process.argv[3] ?? '0';
process.argv.splice(3);
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'number' || typeof args[0] === 'string') {
    const callback = args.find((arg) => typeof arg === 'function');
    this.once('listening', () => console.log(`port ${this.address().port}`));
    return listen.call(this, { port: Number(args[0]), host: '127.0.0.1' }, callback);
  }
  return listen.apply(this, args);
};

await import('@modelcontextprotocol/server-everything/dist/index.js');
