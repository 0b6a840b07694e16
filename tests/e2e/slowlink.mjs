// A slow mobile link between any browser and the server: a loopback TCP relay that holds each
// chunk for half the round trip and paces each direction to the given bandwidth. It sits below
// TLS, so it slows HTTPS as it does HTTP, in every engine alike.
import { createServer, connect } from 'node:net';

// Each direction: the link is busy while a chunk is being "sent", then the chunk travels.
function relay(from, to, { rtt, kbit }) {
  let free = 0;
  const later = (ms, step) => setTimeout(step, ms);
  from.on('data', (chunk) => {
    const now = Date.now();
    free = Math.max(now, free) + (chunk.length * 8) / kbit;
    later(free - now + rtt / 2, () => to.writable && to.write(chunk));
  });
  from.on('end', () => later(Math.max(0, free - Date.now()) + rtt / 2, () => to.end()));
  from.on('error', () => to.destroy());
}

// Starts the relay to 127.0.0.1:`port`; answers { port, close() }.
export function slowLink(port, { rtt = 400, kbit = 400 } = {}) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    }
    relay(client, upstream, { rtt, kbit });
    relay(upstream, client, { rtt, kbit });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    port: server.address().port,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((done) => server.close(done));
    },
  })));
}
