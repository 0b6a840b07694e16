// The page against a slow, failing or forgetful server: typing during a request, retries,
// "Connection Error", an unavailable server, an ended session, the close button, no camera.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveFile, newPhone, openPage, enter, click, tap, look, alertText, answerTo, eventOf,
} from './harness.mjs';

// Long enough to end a closed session quickly, short enough that nothing else notices.
const closeGrace = '0.2';
// Bounded wait for the server to end a session.
const endTries = 100;

const env = serveFile(['--close-grace', closeGrace]);

const sessionOf = (page) => page.evaluate(() => JSON.parse(document.getElementById('boot').textContent).session);
const statusIs = (page, text) => page.waitForFunction(
  (t) => document.querySelector('.status:not([hidden]) span')?.textContent === t, text);
// Try again, in one step in the page: the page's own retry may have gone through just before,
// hiding the button, and then the tap has nothing left to do.
const tryAgain = (page) => page.evaluate(() => document.querySelector('.status button').click());

// Holds each /m/event answer until released, in order; `sent(n)` settles once n events left.
async function holdAnswers(page) {
  const held = [];
  const bodies = [];
  const watchers = [];
  await page.route('**/m/event', async (route) => {
    bodies.push(route.request().postDataJSON());
    for (const w of watchers.filter((w) => w.n <= bodies.length)) w.ok();
    await new Promise((release) => held.push(release));
    await route.continue();
  });
  return {
    bodies,
    sent: (n) => new Promise((ok) => (bodies.length >= n ? ok() : watchers.push({ n, ok }))),
    release: () => held.shift()(),
  };
}

test('one event at a time, in order; what is typed while a focus event is on its way is kept', async () => {
  const context = await newPhone(env.browser);
  const page = await openPage(context, env.server.http);
  const gate = await holdAnswers(page);
  await tap(page, 'UniUserName');
  await gate.sent(1);
  await page.keyboard.type('ann@example.com');
  await tap(page, 'UniEPassword');
  // The password field's entry waits behind the user name's.
  assert.deepEqual(gate.bodies.map((e) => e.control), ['UniUserName']);
  gate.release();
  await gate.sent(2);
  // The first answer cleared the user name; what was typed after the tap is still there.
  assert.equal((await look(page)).user.value, 'ann@example.com');
  await page.keyboard.type('secret1');
  const second = page.waitForResponse((r) => eventOf(r.request())?.control === 'UniEPassword');
  gate.release();
  await second;
  await page.unroute('**/m/event');
  assert.equal((await look(page)).password.value, 'secret1');
  // Both kept texts reached the server with the events after them.
  await click(page, 'UniBLogin');
  assert.equal((await look(page)).label, 'Welcome Back Ann Archer');
  await context.close();
});

test('the focus coming back from an alert box is no new entry: what was typed stays', async () => {
  const context = await newPhone(env.browser);
  const page = await openPage(context, env.server.http);
  await enter(page, 'UniUserName', 'ann@example.com');
  await enter(page, 'UniEPassword', 'secret1');
  await click(page, 'UniBLogin');
  const gate = await holdAnswers(page);
  // "Validate" on the untouched field fails; the worker is already typing the job number.
  await tap(page, 'UnimButJob');
  await gate.sent(1);
  await tap(page, 'UnimEditJobno');
  await page.keyboard.type('5');
  gate.release();
  await gate.sent(2);
  gate.release();
  assert.equal(await alertText(page), "'Enter Job Number' is not a valid integer value.");
  await page.waitForFunction(() => document.activeElement?.dataset.name === 'UnimEditJobno');
  assert.equal((await look(page)).job.value, '5');
  await page.unroute('**/m/event');
  await click(page, 'UnimButJob');
  assert.equal((await look(page)).customer.value, 'Acme Haulage Ltd');
  assert.equal(page.events.filter((e) => e.event === 'enter' && e.control === 'UnimEditJobno').length, 1);
  await context.close();
});

test('a server that stays unreachable: "Retrying...", then "Connection Error" and Try again runs the event once', async () => {
  const context = await newPhone(env.browser);
  const page = await openPage(context, env.server.http);
  let offline = true;
  let attempts = 0;
  await page.route('**/m/event', (route) => {
    attempts++;
    return offline ? route.abort('internetdisconnected') : route.continue();
  });
  await tap(page, 'UniBLogin');
  await statusIs(page, 'Retrying...');
  await statusIs(page, 'Connection Error');
  const tries = attempts;
  assert.ok(tries > 1, `tried ${tries} times`);
  offline = false;
  const answer = answerTo(page, 'UniBLogin', 'click', () => tryAgain(page));
  assert.equal((await answer).error, null);
  assert.equal((await look(page)).label, 'Welcome Back Default User');
  assert.equal((await look(page)).status, null);
  await context.close();
});

describe('a failing answer shows "Server unavailable, please try later"', () => {
  for (const status of [503, 500]) {
    test(`on ${status}, and Try again sends the event once more`, async () => {
      const context = await newPhone(env.browser);
      const page = await openPage(context, env.server.http);
      let failing = true;
      await page.route('**/m/event', (route) => {
        if (!failing) return route.continue();
        return route.fulfill({ status, contentType: 'application/json', body: '{"error":"unavailable"}' });
      });
      await tap(page, 'UniBLogin');
      await statusIs(page, 'Server unavailable, please try later');
      failing = false;
      await answerTo(page, 'UniBLogin', 'click', () => tryAgain(page));
      assert.equal((await look(page)).label, 'Welcome Back Default User');
      await context.close();
    });
  }
});

// Asks with a seq the session cannot expect: refused (409) while it lives, unknown (404) once it ended.
async function sessionEnded(session) {
  const probe = JSON.stringify({ session, seq: 1e9, control: 'MainmForm', event: 'show' });
  for (let i = 0; i < endTries; i++) {
    const res = await fetch(`${env.server.http}/m/event`, { method: 'POST', body: probe });
    if (res.status === 404) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the closed session did not end');
}

test('a session the server ended says so and offers a fresh page', async () => {
  const context = await newPhone(env.browser);
  const page = await openPage(context, env.server.http);
  const session = await sessionOf(page);
  const res = await fetch(`${env.server.http}/m/close`, { method: 'POST', body: JSON.stringify({ session }) });
  assert.equal(res.status, 204);
  await sessionEnded(session);
  await tap(page, 'UniUserName');
  assert.match(await alertText(page, { dismiss: false }), /session has ended/);
  const fresh = page.waitForResponse((r) => eventOf(r.request())?.event === 'show');
  await page.tap('dialog.alert button');
  await fresh;
  assert.notEqual(await sessionOf(page), session);
  assert.equal((await look(page)).user.value, 'User Name');
  await context.close();
});

test('the close button ends the session and loads a fresh page', async () => {
  const context = await newPhone(env.browser);
  const page = await openPage(context, env.server.http);
  const session = await sessionOf(page);
  // Logged in, the page holds a state to resume from (a fresh page holds none).
  await enter(page, 'UniUserName', 'ann@example.com');
  await enter(page, 'UniEPassword', 'secret1');
  await click(page, 'UniBLogin');
  const notice = page.waitForRequest((r) => r.url().endsWith('/m/close'));
  const fresh = page.waitForResponse((r) => eventOf(r.request())?.event === 'show');
  await page.tap('.titlebar .close');
  const sent = JSON.parse((await notice).postData());
  assert.equal(sent.session, session);
  assert.equal(typeof sent.resume, "string", "the state goes with the notice, for an instance that never held the session");
  await fresh;
  assert.notEqual(await sessionOf(page), session);
  await context.close();
});

describe('without a camera the rest of the page works', () => {
  const cases = [
    { why: 'permission denied', error: 'NotAllowedError' },
    { why: 'no camera', error: 'NotFoundError' },
  ];
  for (const { why, error } of cases) {
    test(`${why}: the view reports ${error}`, async () => {
      const context = await newPhone(env.browser);
      await context.addInitScript((name) => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('no camera here', name));
      }, error);
      const page = await openPage(context, env.server.http);
      await enter(page, 'UniUserName', 'ann@example.com');
      await enter(page, 'UniEPassword', 'secret1');
      await click(page, 'UniBLogin');
      await enter(page, 'UnimEditJobno', '31');
      await click(page, 'UnimButJob');
      // The view reports once its page shows: the server takes nothing from a hidden control.
      assert.deepEqual(page.events.filter((e) => e.event.startsWith('fs_camera_')), []);
      const reported = page.waitForRequest((r) => eventOf(r)?.event === 'fs_camera_error');
      await click(page, 'UnimButCustomer');
      const notice = eventOf(await reported);
      assert.equal(notice.control, 'UnimFSCamera1');
      assert.equal(notice.params.name, error);
      const now = await look(page);
      assert.deepEqual(now.active, ['UnimPictures']);
      assert.equal(await page.locator('.camera-note p').textContent(), 'Camera not available');
      await context.close();
    });
  }
});
