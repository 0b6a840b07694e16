// How the page sits on screens from a small phone to a desktop, and what its first load weighs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { serveFile, newPhone, openPage, enter, click } from './harness.mjs';

// The whole first load (page, scripts, stylesheet), compressed.
const pageBudget = 16 * 1024;
// The smallest height a finger can hit reliably.
const touchTarget = 44;

const env = serveFile();

// The job page with every control shown: logged in and job 42 validated.
async function jobPage(context) {
  const page = await openPage(context, env.server.http);
  await enter(page, 'UniUserName', 'ann@example.com');
  await enter(page, 'UniEPassword', 'secret1');
  await click(page, 'UniBLogin');
  await enter(page, 'UnimEditJobno', '42');
  await click(page, 'UnimButJob');
  return page;
}

// Boxes of everything the user can touch or read, and of the form itself.
function measure(page) {
  return page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { name: el.dataset.name || el.className, left: r.left, right: r.right, top: r.top, height: r.height };
    };
    const targets = [...document.querySelectorAll('input, button')].filter((el) => el.offsetParent !== null);
    return {
      app: box(document.querySelector('.app')),
      targets: targets.map(box),
      scrollWidth: document.documentElement.scrollWidth,
      width: innerWidth,
      fontSize: Math.min(...targets.map((el) => parseFloat(getComputedStyle(el).fontSize))),
    };
  });
}

describe('screen sizes', () => {
  const screens = [
    { width: 320, height: 568, mobile: true },
    { width: 390, height: 844, mobile: true },
    { width: 430, height: 932, mobile: true },
    { width: 1280, height: 800, mobile: false },
  ];
  for (const { width, height, mobile } of screens) {
    test(`${width} × ${height}: controls fit, are big enough to tap and the form is centred`, async () => {
      const context = await newPhone(env.browser, { viewport: { width, height }, isMobile: mobile, hasTouch: mobile });
      const page = await jobPage(context);
      const m = await measure(page);
      assert.ok(m.scrollWidth <= m.width, `page scrolls sideways: ${m.scrollWidth} > ${m.width}`);
      assert.ok(m.targets.length >= 6, 'the job page shows its fields and buttons');
      for (const t of m.targets) {
        assert.ok(t.left >= m.app.left && t.right <= m.app.right, `${t.name} sticks out of the form`);
        assert.ok(t.height >= touchTarget, `${t.name} is ${t.height} px high`);
      }
      assert.ok(m.fontSize >= 14, `type as small as ${m.fontSize} px`);
      const margins = [m.app.left, m.width - m.app.right];
      assert.ok(Math.abs(margins[0] - margins[1]) <= 1, `form off centre: ${margins}`);
      assert.ok(m.app.right - m.app.left <= 430);
      await context.close();
    });
  }
});

test('keyboard focus is visible on fields and buttons', async () => {
  const context = await newPhone(env.browser, { isMobile: false, hasTouch: false });
  const page = await openPage(context, env.server.http);
  // The answer to "show" has arrived; wait until the page has applied its focus request too.
  await page.waitForFunction(() => document.activeElement?.dataset.name === 'UnimTabLogin');
  const seen = [];
  // From the login page, which has the focus after "show": its two fields, then its button.
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    seen.push(await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return { name: el.dataset.name, ring: s.outlineStyle !== 'none' || s.boxShadow !== 'none' };
    }));
  }
  assert.deepEqual(seen, ['UniUserName', 'UniEPassword', 'UniBLogin'].map((name) => ({ name, ring: true })));
  await context.close();
});

test('the first load stays within its budget and asks no other host', async (t) => {
  const context = await newPhone(env.browser);
  const page = await context.newPage();
  const loads = [];
  page.on('requestfinished', (r) => loads.push(r));
  await page.goto(`${env.server.http}/m`, { waitUntil: 'load' });
  const origin = new URL(env.server.http).origin;
  let total = 0;
  for (const r of loads) {
    const url = new URL(r.url());
    if (url.protocol === 'data:') continue;
    assert.equal(url.origin, origin, `asked ${r.url()}`);
    if (r.method() === 'GET') total += (await r.sizes()).responseBodySize;
  }
  const kinds = loads.filter((r) => r.method() === 'GET').map((r) => r.resourceType()).sort();
  assert.deepEqual([...new Set(kinds)], ['document', 'script', 'stylesheet']);
  t.diagnostic(`first load: ${total} bytes as sent, ${loads.length} requests`);
  assert.ok(total <= pageBudget, `first load is ${total} bytes`);
  await context.close();
});
