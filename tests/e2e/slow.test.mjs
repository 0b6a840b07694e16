// On a slow mobile link (Chromium's network emulation: 400 ms round trip, 400 kbit/s each
// way) a worker who types at 60 ms a key as soon as the page shows loses nothing: not on the
// first page, nor while a field's focus event is on its way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serveFile, newPhone, look } from './harness.mjs';

const env = serveFile();
// The link: 400 kbit/s is 50,000 bytes a second.
const link = { offline: false, latency: 400, downloadThroughput: 50000, uploadThroughput: 50000 };
const keyDelay = 60;

test('typing from the first moment on a slow link: every key lands (the time to interactive is reported)', async (t) => {
  const context = await newPhone(env.browser, { isMobile: false, hasTouch: false });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', link);
  // Notes when the fields are drawn (the runtime listens from then on), in the page's own clock.
  await context.addInitScript(() => new MutationObserver((_, watch) => {
    if (!document.querySelector('[data-name="UniUserName"]')) return;
    window.drawnAt = performance.now();
    watch.disconnect();
  }).observe(document, { childList: true, subtree: true }));
  await page.goto(`${env.server.https}/m`, { waitUntil: 'commit' });
  await page.waitForSelector('[data-name="UniUserName"]');
  t.diagnostic(`interactive ${Math.round(await page.evaluate(() => window.drawnAt))} ms after the navigation started`);

  await page.click('[data-name="UniUserName"]');
  await page.keyboard.type('ann@example.com', { delay: keyDelay });
  await page.keyboard.press('Enter');
  await page.keyboard.type('secret1', { delay: keyDelay });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('[data-name="UniLabelWelcome"]').textContent.startsWith('Welcome'));
  let now = await look(page);
  assert.deepEqual([now.label, now.user.value, now.password.value], ['Welcome Back Ann Archer', 'ann@example.com', 'secret1']);

  // The job field's focus event clears it on the server while the worker is typing.
  await page.click('[data-name="UnimEditJobno"]');
  await page.keyboard.type('42', { delay: keyDelay });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('[data-name="UnimEditCustomer"]').hidden);
  now = await look(page);
  assert.deepEqual([now.job.value, now.customer.value], ['42', 'Café Müller & Söhne']);
  await context.close();
});
