// Another local user's attempts on the service, run by the tests under that user's id.
//
//   node neighbour.mjs connections <port> <count>
//     opens <count> connections that never send anything; prints one JSON line with how many the
//     service closed (and how many bytes it sent) within 5 s, then closes the rest.
import net from 'node:net';
import process from 'node:process';

const [what, port, count] = process.argv.slice(2);

if (what === 'connections') {
  const sockets = [];
  let closed = 0;
  let bytes = 0;
  let connected = 0;
  for (let i = 0; i < Number(count); i++) {
    const socket = net.connect({ host: '127.0.0.1', port: Number(port) });
    socket.on('connect', () => connected++);
    socket.on('data', (data) => (bytes += data.length));
    socket.on('error', () => {});
    socket.on('close', () => closed++);
    sockets.push(socket);
  }
  setTimeout(() => {
    process.stdout.write(JSON.stringify({ connected, closed, bytes }) + '\n');
    for (const socket of sockets) socket.destroy();
    process.exit(0);
  }, 5000);
}
