// How the page sits on screens from a small phone to a desktop, in landscape, what its first
// load weighs and what a repeat visit loads.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { serveFile, newPhone, openPage, enter, click, videoPlays } from './harness.mjs';

// The whole first load on the wire (page, script with its stylesheet, the answer to the page's
// first event: headers and compressed bodies), a few seconds on 2G.
const pageBudget = 9 * 1024;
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

describe('the first load', () => {
  // What one visit fetched until the page took its first answer ("show"): each response's
  // headers and body as they came over the wire (the body compressed), and whether it came
  // over the network at all (a cached file transfers nothing).
  async function visit(page, url) {
    const finished = [];
    const record = (request) => finished.push(request);
    page.on('requestfinished', record);
    const shown = page.waitForResponse((r) => r.url().endsWith('/m/event'));
    await page.goto(url, { waitUntil: 'load' });
    await shown;
    await page.waitForFunction(() => document.activeElement?.dataset.name === 'UnimTabLogin');
    page.off('requestfinished', record);
    const timing = await page.evaluate(() => [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
      .map((e) => ({ url: e.name, type: e.initiatorType, fetched: e.transferSize > 0 })));
    return Promise.all(finished.map(async (request) => {
      const sizes = await request.sizes();
      const entry = timing.find((e) => e.url === request.url()) ?? { type: 'fetch', fetched: true };
      return { url: request.url(), type: entry.type, fetched: entry.fetched, headers: sizes.responseHeadersSize, bytes: sizes.responseBodySize };
    }));
  }

  for (const scheme of ['https', 'http']) {
    test(`over ${scheme}: the page, one script and the first answer, within budget, from no other host; a repeat visit loads only the page`, async (t) => {
      const context = await newPhone(env.browser);
      const page = await context.newPage();
      const first = await visit(page, `${env.server[scheme]}/m`);
      const origin = new URL(env.server[scheme]).origin;
      for (const r of first) assert.equal(new URL(r.url).origin, origin, `asked ${r.url}`);
      const files = first.filter((r) => !r.url.includes('/m/'));
      assert.deepEqual(files.map((r) => r.type), ['navigation', 'script']);
      const total = first.reduce((sum, r) => sum + r.headers + r.bytes, 0);
      t.diagnostic(`first load over ${scheme}: ${total} bytes on the wire in ${first.length} answers (` +
                   first.map((r) => `${new URL(r.url).pathname.split('/').pop() || 'm'} ${r.headers} + ${r.bytes}`).join(', ') + ')');
      assert.ok(total <= pageBudget, `first load is ${total} bytes`);

      // The script comes from the browser's cache: nothing but the page goes over the network.
      const again = await visit(page, `${env.server[scheme]}/m`);
      assert.deepEqual(again.filter((r) => r.fetched && !r.url.includes('/m/')).map((r) => r.type), ['navigation']);
      await context.close();
    });
  }
});

describe('in landscape and on the narrowest phone', () => {
  const screens = [
    { width: 844, height: 390, what: 'landscape' },
    { width: 320, height: 568, what: '320 px' },
  ];
  // Where the title bar and the tab bar are, and whether every shown tab's caption fits.
  const bars = (page) => page.evaluate(() => {
    const top = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().top);
    const tabs = [...document.querySelectorAll('.tab')].filter((t) => !t.hidden);
    return { title: top('.titlebar'), tabbar: top('.tabbar'), clipped: tabs.filter((t) => t.scrollWidth > t.clientWidth || t.scrollHeight > t.clientHeight).map((t) => t.textContent) };
  });
  for (const { width, height, what } of screens) {
    test(`${what}: the title and tab bars stay on screen after every step, tab captions whole`, async () => {
      const context = await newPhone(env.browser, { viewport: { width, height } });
      const page = await jobPage(context);
      const steps = [await bars(page)];
      await click(page, 'UnimButCustomer');
      await videoPlays(page);
      steps.push(await bars(page));
      const camera = await page.locator('.camera').evaluate((el) => Math.round(el.getBoundingClientRect().top));
      for (const step of steps) {
        assert.equal(step.title, 0, `title bar at ${step.title}`);
        assert.ok(step.tabbar > 0 && step.tabbar < 60, `tab bar at ${step.tabbar}`);
        assert.deepEqual(step.clipped, []);
      }
      assert.ok(camera >= steps[1].tabbar + 48, `the camera's top (${camera}) is under the tab bar`);
      await context.close();
    });
  }
});
