// A mobile link between any browser and the server: a loopback TCP relay that holds each
// chunk for half the round trip and paces each direction to the given bandwidth, and that
// can lose the signal or stall on the way. It sits below TLS, so it does to HTTPS what it
// does to HTTP, in every engine alike.
import { createServer, connect } from 'node:net';

// Each direction: the link is busy while a chunk is being "sent", then the chunk travels.
// `line.pass(step)` runs a step now, or keeps it in order while the line is held.
function relay(from, to, { rtt, kbit }, line) {
  let free = 0;
  const later = (ms, step) => setTimeout(step, ms);
  const send = (chunk) => {
    const now = Date.now();
    free = Math.max(now, free) + (chunk.length * 8) / kbit;
    later(free - now + rtt / 2, () => to.writable && to.write(chunk));
  };
  from.on('data', (chunk) => line.pass(() => send(chunk)));
  from.on('end', () => line.pass(() => later(Math.max(0, free - Date.now()) + rtt / 2, () => to.end())));
  from.on('error', () => to.destroy());
}

// Starts the relay to 127.0.0.1:`port`; answers { port, close(), drop(), hold(), restore() }.
// drop(): every connection is reset and so is each new one, as when the signal is lost.
// hold(): connections open, but no byte goes on either way, as in a tunnel.
// restore(): what was held goes on in order and the link carries traffic again.
export function slowLink(port, { rtt = 400, kbit = 400 } = {}) {
  const sockets = new Set();
  let down = false;
  let waiting = null;  // the steps held back, while the line is held
  const line = { pass: (step) => (waiting ? waiting.push(step) : step()) };
  const server = createServer((client) => {
    if (down) return client.resetAndDestroy();
    const upstream = connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    }
    relay(client, upstream, { rtt, kbit }, line);
    relay(upstream, client, { rtt, kbit }, line);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    port: server.address().port,
    drop() {
      down = true;
      waiting = null;
      for (const s of sockets) s.resetAndDestroy();
    },
    hold() {
      waiting ??= [];
    },
    restore() {
      down = false;
      const steps = waiting ?? [];
      waiting = null;
      for (const step of steps) step();
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((done) => server.close(done));
    },
  })));
}
