// A phone on a real network, through a loopback relay that can lose the signal or stall:
// the page says it is waiting, recovers by itself, keeps what was typed while offline, and
// brings back a camera the phone stopped while the page was in the background.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveFile, startServer, newPhone, openPage, enter, click, tap, look, answerTo, screenshot, videoPlays,
} from './harness.mjs';
import { slowLink } from './slowlink.mjs';

const env = serveFile();
// The relay only drops or holds: no delay or pacing of its own.
const clearLine = { rtt: 0, kbit: Infinity };
// Bounded waits, generous for a loaded 2-core machine.
const longWait = { timeout: 40000 };

const statusIs = (page, text, options = longWait) => page.waitForFunction(
  (t) => (document.querySelector('.status:not([hidden]) span')?.textContent ?? null) === t, text, options);
const clicks = (page, control) => page.events.filter((e) => e.control === control && e.event === 'click');

// A page served through its own relay; `done()` closes both.
async function throughRelay() {
  const link = await slowLink(new URL(env.server.http).port, clearLine);
  const context = await newPhone(env.browser);
  const page = await openPage(context, `http://127.0.0.1:${link.port}`);
  return { link, context, page, async done() { await context.close(); await link.close(); } };
}

async function logIn(page) {
  await enter(page, 'UniUserName', 'ann@example.com');
  await enter(page, 'UniEPassword', 'secret1');
  await click(page, 'UniBLogin');
}

test('every byte held after a tap: the page says it is waiting, then takes the answer once', async () => {
  const { link, page, done } = await throughRelay();
  link.hold();
  await tap(page, 'UniBLogin');
  // Nothing failed, nothing was retried: the notice comes from the wait alone.
  await statusIs(page, 'Retrying...');
  assert.equal(await page.locator('.status').getAttribute('role'), 'status');
  await screenshot(page, 'network-waiting');
  assert.equal((await look(page)).label, '');
  link.restore();
  await page.waitForFunction(() => document.querySelector('[data-name="UniLabelWelcome"]').textContent !== '', null, longWait);
  const now = await look(page);
  assert.deepEqual([now.label, now.status, now.alert], ['Welcome Back Default User', null, null]);
  assert.equal(clicks(page, 'UniBLogin').length, 1);
  await done();
});

test('a lost signal, then nothing tapped: the event goes through by itself once the signal is back, once', async () => {
  const { link, page, done } = await throughRelay();
  await logIn(page);
  await enter(page, 'UnimEditJobno', '5');
  link.drop();
  await tap(page, 'UnimButJob');
  await statusIs(page, 'Connection Error');
  await screenshot(page, 'network-connection-error');
  link.restore();
  await page.waitForFunction(() => document.querySelector('[data-name="UnimEditCustomer"]').value !== '', null, longWait);
  const now = await look(page);
  assert.deepEqual([now.customer.value, now.status, now.alert], ['Acme Haulage Ltd', null, null]);
  // Every attempt carried the same seq, so the server ran the handler once.
  const sent = clicks(page, 'UnimButJob');
  assert.ok(sent.length > 1, `sent ${sent.length} times`);
  assert.equal(new Set(sent.map((e) => e.seq)).size, 1);
  await done();
});

describe('with the page\'s timers held still, only what the test moves can retry', () => {
  // Past a session's time-out a retry could only find it ended: the page leaves it to Try again.
  const cases = [
    { session: 'a session that lives 10 minutes', timeout: null, byItself: true },
    { session: 'a session that ends 10 s after the last answer', timeout: '10', byItself: false },
  ];
  for (const { session, timeout, byItself } of cases) {
    test(`${session}: the timer ${byItself ? 'sends' : 'does not send'} the event again, the browser back online does`, async (t) => {
      const server = timeout ? await startServer(['--session-timeout', timeout]) : env.server;
      if (timeout) t.after(() => server.stop());
      const context = await newPhone(env.browser);
      await context.clock.install();
      const page = await openPage(context, server.http);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await context.setOffline(true);
      await tap(page, 'UniBLogin');
      // The quiet retries, 7 s of the page's time, moved on half a second at a time.
      for (let i = 0; i < 200 && (await look(page)).status !== 'Connection Error'; i++) {
        await page.clock.runFor(500);
        await new Promise((r) => setTimeout(r, 50));
      }
      await statusIs(page, 'Connection Error', { timeout: 1000 });
      const failed = clicks(page, 'UniBLogin').length;
      await page.clock.runFor(60000);
      if (byItself) for (let i = 0; i < 200 && clicks(page, 'UniBLogin').length === failed; i++) await new Promise((r) => setTimeout(r, 50));
      const beforeOnline = clicks(page, 'UniBLogin').length;
      assert.equal(beforeOnline > failed, byItself, `${beforeOnline - failed} retries on the timer`);
      const answer = answerTo(page, 'UniBLogin', 'click', () => context.setOffline(false));
      assert.equal((await answer).error, null);
      assert.equal((await look(page)).label, 'Welcome Back Default User');
      await statusIs(page, null);
      await context.close();
    });
  }
});

test('what is typed into a field the server clears on entry lands in an empty field, also offline', async () => {
  const { link, page, done } = await throughRelay();
  await logIn(page);
  assert.equal((await look(page)).job.value, 'Enter Job Number');
  link.drop();
  await tap(page, 'UnimEditJobno');
  await page.keyboard.type('42');
  assert.equal((await look(page)).job.value, '42');
  link.restore();
  // The server's clearing and its caption reset arrive later and erase nothing typed since.
  await statusIs(page, null);
  assert.equal((await look(page)).job.value, '42');
  await click(page, 'UnimButJob');
  assert.deepEqual([(await look(page)).job.value, (await look(page)).customer.value], ['42', 'Café Müller & Söhne']);
  await done();
});

describe('a camera the phone stopped in the background', () => {
  // As the phone does: the tracks end without an "ended" event, while the page is hidden.
  const stopTracks = (page) => page.evaluate(() => document.querySelector('video').srcObject.getTracks().forEach((t) => t.stop()));
  const showPage = (page, shown) => page.evaluate((on) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => !on });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'visible' : 'hidden') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, shown);
  const trackLive = (page) => page.waitForFunction(
    () => document.querySelector('video').srcObject?.getVideoTracks()[0]?.readyState === 'live', null, longWait);
  const opened = (page) => page.evaluate(() => window.cameraRequests.length);

  async function toPictures(context) {
    const page = await openPage(context, env.server.http);
    await logIn(page);
    await enter(page, 'UnimEditJobno', '31');
    await click(page, 'UnimButJob');
    await click(page, 'UnimButCustomer');
    await videoPlays(page);
    return page;
  }

  // Ended tracks, or tracks left muted: the same frozen picture to the user.
  const muteForGood = (page) => page.evaluate(() => {
    for (const t of document.querySelector('video').srcObject.getTracks()) Object.defineProperty(t, 'muted', { get: () => true });
  });
  const ways = [{ how: 'its tracks ended', end: stopTracks }, { how: 'its tracks muted for good', end: muteForGood }];
  for (const { how, end } of ways) {
    test(`${how}: reopened, from the same camera, when the page is shown again`, async () => {
      const context = await newPhone(env.browser);
      const page = await toPictures(context);
      const stream = await page.evaluateHandle(() => document.querySelector('video').srcObject);
      const device = await stream.evaluate((s) => s.getVideoTracks()[0].getSettings().deviceId);
      const before = await opened(page);
      await showPage(page, false);
      await end(page);
      await showPage(page, true);
      await page.waitForFunction((old) => document.querySelector('video').srcObject !== old, stream, longWait);
      await trackLive(page);
      await videoPlays(page);
      const asked = await page.evaluate(() => window.cameraRequests.at(-1));
      assert.equal(await opened(page), before + 1);
      assert.equal(asked.video.deviceId.ideal, device);
      await context.close();
    });
  }

  test('a tap on a dead picture takes no photo and reopens the camera', async () => {
    const context = await newPhone(env.browser);
    const page = await toPictures(context);
    await stopTracks(page);
    await tap(page, 'UnimFSCamera1');
    await trackLive(page);
    await videoPlays(page);
    assert.deepEqual(page.events.filter((e) => e.event === 'fs_camera_getimage'), []);
    assert.equal(await page.locator('.camera.flash').count(), 0);
    await context.close();
  });

  test('that cannot be reopened shows a note with Try again, and a tap on the view takes no photo', async () => {
    const context = await newPhone(env.browser);
    const page = await toPictures(context);
    await page.evaluate(() => {
      const media = navigator.mediaDevices;
      window.realOpen = media.getUserMedia;
      media.getUserMedia = () => Promise.reject(new DOMException('the camera is in use', 'NotReadableError'));
    });
    await showPage(page, false);
    await stopTracks(page);
    await showPage(page, true);
    const again = page.locator('.camera-note button');
    await again.waitFor(longWait);
    assert.equal(await page.locator('.camera-note p').textContent(), 'Camera not available');
    await screenshot(page, 'network-camera-note');
    await tap(page, 'UnimFSCamera1');
    assert.equal(await page.locator('.camera.flash').count(), 0);
    assert.deepEqual(page.events.filter((e) => e.event === 'fs_camera_getimage'), []);
    await page.evaluate(() => { navigator.mediaDevices.getUserMedia = window.realOpen; });
    await again.tap();
    await trackLive(page);
    await videoPlays(page);
    assert.equal(await page.locator('.camera-note').isHidden(), true);
    await context.close();
  });
});
