// Accessibility in Chromium: axe-core finds nothing on the login, job and picture pages, and
// results are announced; Enter works as the matching taps; the focus never falls to the body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { serveFile, newPhone, openPage, enter, click, tap, look, answerTo, videoPlays } from './harness.mjs';

const env = serveFile();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe-core in the page. It is added through the test browser's own channel (a page
// script the CSP does not govern), so the production policy is left as it is.
async function violations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document);
    return result.violations.map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

const announced = (page, text) => page.waitForFunction((t) => document.querySelector('[role="status"].announce')?.textContent === t, text);
const focused = (page) => page.evaluate(() => document.activeElement?.dataset?.name ?? document.activeElement?.tagName);

test('axe-core finds no violation at any stage, and results are announced', async () => {
  const context = await newPhone(env.browser);
  const page = await openPage(context, env.server.https);
  await page.waitForFunction(() => document.activeElement?.dataset.name === 'UnimTabLogin');
  const found = { login: await violations(page) };
  await enter(page, 'UniUserName', 'ann@example.com');
  await enter(page, 'UniEPassword', 'wrong');
  await click(page, 'UniBLogin');
  await announced(page, 'Login Failed');
  await enter(page, 'UniEPassword', 'secret1');
  await click(page, 'UniBLogin');
  await announced(page, 'Welcome Back Ann Archer');
  await enter(page, 'UnimEditJobno', '999');
  await click(page, 'UnimButJob');
  await announced(page, 'Invalid Job#');
  await enter(page, 'UnimEditJobno', '5');
  await click(page, 'UnimButJob');
  found.job = await violations(page);
  await click(page, 'UnimButCustomer');
  await videoPlays(page);
  found.pictures = await violations(page);
  assert.deepEqual(found, { login: [], job: [], pictures: [] });
  await context.close();
});

test('Enter moves from the e-mail field to the password, then logs in; on the job page it validates and confirms', async () => {
  const context = await newPhone(env.browser, { isMobile: false, hasTouch: false });
  const page = await openPage(context, env.server.https);
  await enter(page, 'UniUserName', 'ann@example.com');
  await answerTo(page, 'UniEPassword', 'enter', () => page.keyboard.press('Enter'));
  assert.equal(await focused(page), 'UniEPassword');
  await page.keyboard.type('secret1');
  const login = await answerTo(page, 'UniBLogin', 'click', () => page.keyboard.press('Enter'));
  assert.equal(login.error, null);
  assert.equal((await look(page)).label, 'Welcome Back Ann Archer');
  // The first press sent the e-mail address; the Login click sent the password.
  const sent = page.events.filter((e) => e.event !== 'fs_camera_resize').slice(-2).map((e) => e.texts);
  assert.deepEqual(sent, [{ UniUserName: 'ann@example.com' }, { UniEPassword: 'secret1' }]);

  await enter(page, 'UnimEditJobno', '5');
  await answerTo(page, 'UnimButJob', 'click', () => page.keyboard.press('Enter'));
  assert.equal((await look(page)).customer.value, 'Acme Haulage Ltd');
  await tap(page, 'UnimEditCustomer');
  await answerTo(page, 'UnimButCustomer', 'click', () => page.keyboard.press('Enter'));
  await videoPlays(page);
  // The confirm button went with its page: the focus moved on to the camera view, not the body.
  assert.equal(await focused(page), 'UnimFSCamera1');
  assert.deepEqual(page.errors, []);
  await context.close();
});

test('Tab after Enter in a field goes on from that field, and no keystroke reaches a field the user did not pick', async () => {
  const context = await newPhone(env.browser, { isMobile: false, hasTouch: false });
  const page = await openPage(context, env.server.https);
  await page.waitForFunction(() => document.activeElement?.dataset.name === 'UnimTabLogin');
  await enter(page, 'UniUserName', 'ann@example.com');
  await answerTo(page, 'UniEPassword', 'enter', () => page.keyboard.press('Enter'));
  await page.keyboard.type('secret1');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'UniBLogin');
  const now = await look(page);
  assert.deepEqual([now.user.value, now.password.value], ['ann@example.com', 'secret1']);
  await context.close();
});
