// The page's request queue without a browser: each strategy, one answer released at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RequestQueue } from '../../../framework/client/transport.js';

// A job that starts when the queue runs it and ends when the test releases it.
function held(log, name, key = name) {
  let release;
  const done = new Promise((r) => { release = r; });
  return { key, release, run: () => { log.push(`start ${name}`); return done.then(() => log.push(`end ${name}`)); } };
}

const settle = () => new Promise((r) => setImmediate(r));

test('"all" runs every job once, one at a time, in the order they came', async () => {
  const log = [];
  const queue = new RequestQueue();
  const jobs = ['a', 'b', 'c'].map((n) => held(log, n));
  for (const job of jobs) queue.add(job);
  await settle();
  assert.deepEqual(log, ['start a']);
  for (const job of jobs) {
    job.release();
    await settle();
  }
  assert.deepEqual(log, ['start a', 'end a', 'start b', 'end b', 'start c', 'end c']);
});

test('"last" replaces a waiting job of the same key but never the one in flight', async () => {
  const log = [];
  const queue = new RequestQueue();
  const first = held(log, 'resize 1', 'resize');
  const click = held(log, 'click');
  const stale = held(log, 'resize 2', 'resize');
  const fresh = held(log, 'resize 3', 'resize');
  queue.add(first, 'last');
  queue.add(click);
  queue.add(stale, 'last');
  queue.add(fresh, 'last');
  for (const job of [first, click, fresh]) {
    await settle();
    job.release();
  }
  await settle();
  assert.deepEqual(log, ['start resize 1', 'end resize 1', 'start click', 'end click', 'start resize 3', 'end resize 3']);
});

test('a job that fails does not stall the ones behind it', async () => {
  const log = [];
  const queue = new RequestQueue();
  const errors = console.error;
  console.error = () => {};
  try {
    queue.add({ run: () => Promise.reject(new Error('broken answer')) });
    const next = held(log, 'next');
    queue.add(next);
    await settle();
    next.release();
    await settle();
  } finally {
    console.error = errors;
  }
  assert.deepEqual(log, ['start next', 'end next']);
});
