// The server killed under a worker at the picture page and started again (same port, same
// key): her next taps go on where she was. Past the session's time-out they do not.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, newPhone, openPage, enter, click, look, alertText, videoPlays, answerTo,
} from './harness.mjs';

const browser = await launchBrowser();
const servers = [];
after(async () => {
  await browser.close();
  for (const server of servers) await server.stop();
});

async function atPictures(server) {
  const context = await newPhone(browser);
  const page = await openPage(context, server.http);
  await enter(page, 'UniUserName', 'ann@example.com');
  await enter(page, 'UniEPassword', 'secret1');
  await click(page, 'UniBLogin');
  await enter(page, 'UnimEditJobno', '31');
  await click(page, 'UnimButJob');
  await click(page, 'UnimButCustomer');
  await videoPlays(page);
  // Every view the worker has from here on: none may be the login form.
  page.views = [];
  page.on('response', async (r) => {
    if (r.url().endsWith('/m/event')) page.views.push(await look(page).catch(() => null));
  });
  return { context, page };
}

test('a restart under the picture page goes unnoticed: by taps alone job 42 is validated', async () => {
  const server = await startServer();
  servers.push(server);
  const { context, page } = await atPictures(server);
  await server.kill();
  await server.start();

  await page.tap('#tab-UnimTabJob');
  await enter(page, 'UnimEditJobno', '42');
  const answer = await click(page, 'UnimButJob');
  assert.equal(answer.error, null);
  const now = await look(page);
  assert.deepEqual(now.customer, { value: 'Café Müller & Söhne', shown: true });
  assert.equal(now.label, 'Welcome Back Ann Archer');
  assert.equal(now.alert, null);
  assert.ok(page.views.length >= 2, 'the events after the restart were answered');
  for (const view of page.views.filter(Boolean)) assert.notDeepEqual(view.active, ['UnimTabLogin']);
  assert.match(server.log(), /made again from its page's state/);
  // The camera is still on, and a confirmation starts it again as before.
  await answerTo(page, 'UnimButCustomer', 'click', () => page.tap('[data-name="UnimButCustomer"]'));
  await videoPlays(page);
  assert.deepEqual((await look(page)).active, ['UnimPictures']);
  await context.close();
});

test('a restart after the session would have timed out leaves it ended', async () => {
  const server = await startServer(['--session-timeout', '2']);
  servers.push(server);
  const { context, page } = await atPictures(server);
  await server.kill();
  await new Promise((r) => setTimeout(r, 2500));
  await server.start();
  await page.tap('#tab-UnimTabJob');
  await page.tap('[data-name="UnimEditJobno"]');
  assert.match(await alertText(page, { dismiss: false }), /session has ended/);
  assert.doesNotMatch(server.log(), /made again/);
  await context.close();
});
