// Delivers the page's events: one request in flight, in order, each retried with its own seq.

// How a request waits for its turn; "last" lets a newer notice replace a waiting one of the same key.
const strategies = {
  all: (waiting, job) => [...waiting, job],
  last: (waiting, job) => [...waiting.filter((j) => j.key !== job.key), job],
};

export class RequestQueue {
  #waiting = [];
  #busy = false;

  add(job, strategy = 'all') {
    this.#waiting = strategies[strategy](this.#waiting, job);
    this.#pump();
  }

  async #pump() {
    if (this.#busy || !this.#waiting.length) return;
    this.#busy = true;
    const job = this.#waiting.shift();
    try {
      await job.run();
    } catch (e) {
      // A broken answer must not stall the events behind it.
      console.error(e);
    }
    this.#busy = false;
    this.#pump();
  }
}

// Pauses before each automatic retry of a request that failed: the first three show
// "Retrying..."; after them the failure is shown with Try again while the retries go on,
// each pause the next in the list and then the last one again.
const retryDelays = [1000, 2000, 4000, 8000, 15000];
const quietRetries = 3;
// Longer than the database's 15 s login time-out, so a slow login is not cut short.
const attemptTimeout = 30000;
// An answer this late is shown as waiting: in a tunnel the bytes are held, not refused.
const waitNotice = 2000;
// How long the server keeps a session without a request, when the page is not told.
const defaultSessionTimeout = 600000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One POST; sorts the outcome into what the page does about it.
async function attempt(url, text) {
  let res;
  try {
    res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
      cache: 'no-store',
      signal: AbortSignal.timeout(attemptTimeout),
    });
  } catch {
    return { kind: 'lost' };
  }
  const body = await res.json().catch(() => null);
  if (res.ok && body) return { kind: 'ok', body };
  if (res.status === 404 || res.status === 409) return { kind: 'ended' };
  if (res.status >= 500 || !body) return { kind: 'unavailable' };
  return { kind: 'refused', message: body.message || body.error };
}

// Settles on the first of: `tapped`, the browser coming back online, `ms` passing (null: never).
function firstOf(tapped, ms) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      removeEventListener('online', done);
      resolve();
    };
    const timer = ms === null ? undefined : setTimeout(done, ms);
    addEventListener('online', done);
    tapped.then(done);
  });
}

// Sends one event body until it is answered; a repeated seq is answered from the server's cache.
// It holds the page's sealed state from the answers (in memory only: it goes with the window),
// and sends it once with an event whose session the server did not know, to be made again there.
export class Channel {
  #heard = Date.now();  // when the server last answered: the session lives a time-out after it
  held = null;          // the page's sealed state, as the last answer that carried one left it

  constructor(notice, sessionTimeout = defaultSessionTimeout) {
    this.notice = notice;
    this.sessionTimeout = sessionTimeout;
  }

  // The answer, or null when the server refused the event; never settles once the session is gone.
  async send(url, body) {
    let text = JSON.stringify(body);
    let resumed = false;
    for (let tries = 0; ; ) {
      const slow = setTimeout(() => this.notice.waiting(), waitNotice);
      const out = await attempt(url, text);
      clearTimeout(slow);
      if (out.kind !== 'lost') this.#heard = Date.now();
      if (out.kind === 'ok') {
        this.notice.status(null);
        if ('resume' in out.body) this.held = out.body.resume;
        return out.body;
      }
      if (out.kind === 'refused') {
        this.notice.status(null);
        this.notice.alert(out.message);
        return null;
      }
      if (out.kind === 'ended' && this.held && !resumed) {
        // Another instance, or this one restarted: the same event again, with the state to resume from.
        resumed = true;
        text = JSON.stringify({ ...body, resume: this.held });
        continue;
      }
      if (out.kind === 'ended') {
        this.notice.ended();
        return new Promise(() => {});
      }
      const pause = retryDelays[Math.min(tries++, retryDelays.length - 1)];
      if (out.kind === 'lost' && tries <= quietRetries) {
        this.notice.status('retrying');
        await sleep(pause);
        continue;
      }
      // Past the session's time-out a retry could only find it ended: Try again is left.
      const alive = Date.now() + pause < this.#heard + this.sessionTimeout;
      await firstOf(this.notice.status(out.kind === 'lost' ? 'connectionError' : 'unavailable', true), alive ? pause : null);
      this.notice.status('retrying');
    }
  }
}
