// The workflow's edge cases as a worker meets them on the page, two workers at once,
// the camera tap, and a request the network drops.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveFile, newPhone, openPage, enter, click, tap, look, alertText, answerTo, videoPlays, eventOf,
} from './harness.mjs';

const env = serveFile();

async function loggedIn(context, user = 'ann@example.com', password = 'secret1') {
  const page = await openPage(context, env.server.http);
  await enter(page, 'UniUserName', user);
  await enter(page, 'UniEPassword', password);
  await click(page, 'UniBLogin');
  return page;
}

async function confirmed(context) {
  const page = await loggedIn(context);
  await enter(page, 'UnimEditJobno', '5');
  await click(page, 'UnimButJob');
  await click(page, 'UnimButCustomer');
  await videoPlays(page);
  return page;
}

describe('job numbers', () => {
  const cases = [
    { typed: '$1F', customer: 'Hexadecimal Freight' },
    { typed: '0x1F', customer: 'Hexadecimal Freight' },
    { typed: ' 42', customer: 'Café Müller & Söhne' },
    { typed: '42 ', alert: "'42 ' is not a valid integer value." },
    { typed: '77', invalid: true },
  ];
  for (const { typed, customer, alert, invalid } of cases) {
    test(`"${typed}" is ${customer ? `the job of ${customer}` : alert ? 'refused' : 'not a job'}`, async () => {
      const context = await newPhone(env.browser);
      const page = await loggedIn(context);
      await enter(page, 'UnimEditJobno', typed);
      const answer = await click(page, 'UnimButJob');
      if (alert) assert.equal(await alertText(page), alert);
      else assert.equal(answer.error, null);
      const now = await look(page);
      assert.deepEqual(now.customer, { value: customer ?? '', shown: !!customer });
      assert.equal(now.validate, invalid ? 'Invalid Job#' : 'Validate Job #');
      await context.close();
    });
  }

  test('validating the untouched field shows the conversion error, and the page goes on working', async () => {
    const context = await newPhone(env.browser);
    const page = await loggedIn(context);
    await click(page, 'UnimButJob');
    assert.equal(await alertText(page), "'Enter Job Number' is not a valid integer value.");
    assert.equal((await look(page)).alert, null);
    await enter(page, 'UnimEditJobno', '5');
    await click(page, 'UnimButJob');
    assert.equal((await look(page)).customer.value, 'Acme Haulage Ltd');
    await context.close();
  });

  test('confirming after the job field was cleared fails, and the picture page stays hidden', async () => {
    const context = await newPhone(env.browser);
    const page = await loggedIn(context);
    await enter(page, 'UnimEditJobno', '5');
    await click(page, 'UnimButJob');
    await answerTo(page, 'UnimEditJobno', 'enter', () => tap(page, 'UnimEditJobno'));
    const before = await look(page);
    assert.equal(before.confirm, true);
    assert.equal(before.customer.value, 'Acme Haulage Ltd');
    await click(page, 'UnimButCustomer');
    assert.equal(await alertText(page), "'' is not a valid integer value.");
    const now = await look(page);
    assert.deepEqual(now.tabs, ['Login', 'Set Job #']);
    assert.deepEqual(now.active, ['UnimTabJob']);
    await context.close();
  });
});

describe('tabs', () => {
  const pick = (page, name) => page.tap(`.tab[data-name="${name}"]`);

  test('the user switches between the visible tabs without asking the server', async () => {
    const context = await newPhone(env.browser);
    const page = await loggedIn(context);
    let requests = 0;
    page.on('request', (r) => { if (eventOf(r)) requests++; });
    await pick(page, 'UnimTabLogin');
    assert.deepEqual((await look(page)).active, ['UnimTabLogin']);
    await pick(page, 'UnimTabJob');
    assert.deepEqual((await look(page)).active, ['UnimTabJob']);
    assert.equal(await page.locator('.tab[data-name="UnimPictures"]').isVisible(), false);
    assert.equal(requests, 0);
    await context.close();
  });

  test('logging in again from the login tab the user picked switches to the job page', async () => {
    const context = await newPhone(env.browser);
    const page = await loggedIn(context);
    await pick(page, 'UnimTabLogin');
    await click(page, 'UniBLogin');
    assert.deepEqual((await look(page)).active, ['UnimTabJob']);
    await context.close();
  });
});

test('two workers logged in at once keep their own greetings', async () => {
  const [ann, zoe] = [await newPhone(env.browser), await newPhone(env.browser)];
  const pages = await Promise.all([loggedIn(ann), loggedIn(zoe, 'zoe@example.com', 'secret4')]);
  // Each goes on with its own job, then both greetings are read again.
  await Promise.all(pages.map(async (page, i) => {
    await enter(page, 'UnimEditJobno', ['5', '42'][i]);
    await click(page, 'UnimButJob');
  }));
  const [a, z] = await Promise.all(pages.map(look));
  assert.equal(a.label, 'Welcome Back Ann Archer');
  assert.equal(z.label, 'Welcome Back Zoë Ångström');
  assert.equal(a.customer.value, 'Acme Haulage Ltd');
  assert.equal(z.customer.value, 'Café Müller & Söhne');
  await Promise.all([ann.close(), zoe.close()]);
});

test('a tap on the live picture sends the frame and changes nothing', async () => {
  const context = await newPhone(env.browser);
  const page = await confirmed(context);
  const before = await look(page);
  let sent;
  const answer = await answerTo(page, 'UnimFSCamera1', 'fs_camera_getimage', async () => {
    const request = page.waitForRequest((r) => eventOf(r)?.event === 'fs_camera_getimage');
    await tap(page, 'UnimFSCamera1');
    sent = eventOf(await request);
  });
  assert.match(sent.params.content, /^data:image\/jpeg;base64,[A-Za-z0-9+/]{1000,}={0,2}$/);
  assert.deepEqual({ changes: answer.changes, focus: answer.focus, camera: answer.camera, error: answer.error },
    { changes: [], focus: null, camera: [], error: null });
  assert.deepEqual(await look(page), before);
  await context.close();
});

test('a camera stream that ended while the phone showed another app is opened again on return', async () => {
  const context = await newPhone(env.browser);
  const page = await confirmed(context);
  const device = await page.evaluate(() => document.querySelector('video').srcObject.getVideoTracks()[0].getSettings().deviceId);
  const stopped = page.waitForRequest((r) => eventOf(r)?.event === 'fs_camera_stop');
  // Reopened as soon as the page is in view: here at once, on a phone when it comes back.
  const started = page.waitForRequest((r) => eventOf(r)?.event === 'fs_camera_start');
  // What a phone does to a page's camera when another app comes to the front.
  await page.evaluate(() => {
    const track = document.querySelector('video').srcObject.getVideoTracks()[0];
    track.stop();
    track.dispatchEvent(new Event('ended'));
  });
  await stopped;
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await started;
  // The camera it had before, as far as the phone can give it.
  assert.deepEqual(await page.evaluate(() => window.cameraRequests.at(-1)), { video: { deviceId: { ideal: device } }, audio: false });
  await videoPlays(page);
  await context.close();
});

describe('a request the network drops', () => {
  // On the way there the server never sees it; on the way back it has already run.
  const cases = [
    { where: 'on its way to the server', drop: (route) => route.abort('connectionreset') },
    { where: 'on its way back', drop: async (route) => { await route.fetch(); await route.abort('connectionreset'); } },
  ];
  for (const { where, drop } of cases) {
    test(`${where} is sent again with the same seq and runs once`, async () => {
      const context = await newPhone(env.browser);
      const page = await loggedIn(context);
      const seqs = [];
      await page.route('**/m/event', async (route) => {
        const body = route.request().postDataJSON();
        if (body.control !== 'UnimButJob') return route.continue();
        seqs.push(body.seq);
        return seqs.length === 1 ? drop(route) : route.continue();
      });
      const logBefore = env.server.log();
      await tap(page, 'UnimButJob');
      // The conversion error is logged each time the handler runs: once, despite the retry.
      assert.equal(await alertText(page), "'Enter Job Number' is not a valid integer value.");
      assert.equal(seqs.length, 2);
      assert.equal(seqs[0], seqs[1]);
      assert.equal((await look(page)).status, null);
      // The next event takes the next seq: the server counted the retried one once.
      const next = await answerTo(page, 'UnimEditJobno', 'enter', () => tap(page, 'UnimEditJobno'));
      assert.equal(next.seq, seqs[0] + 1);
      const runs = env.server.log().slice(logBefore.length).match(/UnimButJob\.click raised/g) ?? [];
      assert.equal(runs.length, 1);
      await context.close();
    });
  }
});
