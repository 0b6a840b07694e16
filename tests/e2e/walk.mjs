// A worker's walk through the page, written once and run in each engine (walk.test.mjs,
// walk-firefox.mjs, walk-webkit.mjs): what the user sees after each step, over HTTPS.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, screenshotDir, C, T, worker, refused } from './harness.mjs';
import { engines } from './engines.mjs';
import { slowLink } from './slowlink.mjs';

// Bounded waits for what a step changes on the page; generous, for a loaded 2-core machine.
const waitTries = 200;
const waitPause = 50;
const slowWaitTries = 600;
// A worker typing on a phone.
const keyDelay = 60;

// What the user sees, read in the page in one go (self-contained: it is sent as source, with
// the controls' names as its argument).
function seen(c) {
  const named = (n) => document.querySelector(`[data-name="${n}"]`);
  const shown = (el) => !!el && el.getClientRects().length > 0;
  const video = document.querySelector('video');
  return {
    tabs: [...document.querySelectorAll('.tab')].filter(shown).map((t) => t.textContent),
    active: [...document.querySelectorAll('.sheet')].filter(shown).map((s) => s.dataset.name),
    focus: document.activeElement?.dataset?.name ?? document.activeElement?.tagName,
    label: named(c.label)?.textContent,
    user: named(c.user)?.value,
    password: named(c.password)?.value,
    job: named(c.job)?.value,
    validate: named(c.validate)?.textContent,
    customer: shown(named(c.customer)) ? named(c.customer).value : null,
    playing: !!video && video.videoWidth > 0 && shown(video),
    live: video?.srcObject?.getVideoTracks()[0]?.readyState === 'live',
    flash: !!document.querySelector('.camera.flash'),
    top: Math.round(document.querySelector('.titlebar')?.getBoundingClientRect().top ?? -1),
    session: JSON.parse(document.getElementById('boot')?.textContent || '{}').session,
    status: document.querySelector('.status:not([hidden]) span')?.textContent ?? null,
  };
}

export function walkIn(engineName) {
  const engine = engines[engineName];
  const missing = engine.missing();
  const skip = missing && `${engine.name} cannot run here: ${missing}`;
  describe(`the walk in ${engine.name}`, { skip: skip || false }, () => {
    const env = {};
    before(async () => {
      env.server = await startServer();
      env.browser = await engine.launch();
    });
    after(async () => {
      await env.browser?.close();
      await env.server?.stop();
    });

    // Waits until `want(seen())` holds; fails with the last look otherwise.
    async function until(page, want, what, tries = waitTries) {
      let now;
      for (let i = 0; i < tries; i++) {
        // A page being replaced (after the close button) cannot answer for a moment.
        now = await page.eval(seen, C).catch((e) => ({ error: e.message }));
        if (want(now)) return now;
        await new Promise((r) => setTimeout(r, waitPause));
      }
      assert.fail(`${engine.name}: waited for ${what}; the page shows ${JSON.stringify(now)}`);
    }
    const tap = (page, role) => page.click(`[data-name="${C[role]}"]`);
    const shot = (page, name) => {
      mkdirSync(screenshotDir, { recursive: true });
      return page.shot(join(screenshotDir, `${engineName}-${name}.png`));
    };

    test('a failed login, a login, an invalid job, a valid job, confirm, the live camera, a tap, close', async () => {
      const page = await env.browser.newPage();
      await page.goto(`${env.server.https}/m`);
      // The answer to "show" puts the focus on the login page.
      const welcome = T.welcome + worker.name;
      let now = await until(page, (s) => s.focus === C.loginPage, 'the login page');
      assert.deepEqual([now.tabs, now.active, now.user, now.password], [[T.loginTab], [C.loginPage], T.userPrompt, '']);
      await shot(page, '1-login');

      await tap(page, 'user');
      await until(page, (s) => s.user === '', 'the user name field to clear on entry');
      await page.type(refused.user);
      await tap(page, 'password');
      await page.type(refused.password);
      await tap(page, 'login');
      now = await until(page, (s) => s.label === T.loginFailed, T.loginFailed);
      assert.deepEqual(now.tabs, [T.loginTab]);

      await tap(page, 'user');
      await until(page, (s) => s.user === '', 'the user name field to clear again');
      await page.type(worker.user);
      await tap(page, 'password');
      await page.type(worker.password);
      await tap(page, 'login');
      now = await until(page, (s) => s.label === welcome && s.active[0] === C.jobPage, 'the job page');
      assert.deepEqual([now.tabs, now.job, now.focus], [[T.loginTab, T.jobTab], T.jobPrompt, C.jobPage]);

      await tap(page, 'job');
      await until(page, (s) => s.job === '', 'the job field to clear');
      await page.type(refused.job);
      await tap(page, 'validate');
      now = await until(page, (s) => s.validate === T.invalidJob, T.invalidJob);
      assert.equal(now.customer, null);

      await tap(page, 'job');
      await until(page, (s) => s.job === '' && s.validate === T.validateCaption, 'the job field to clear');
      await page.type(worker.job);
      await page.press('Enter');
      now = await until(page, (s) => s.customer === worker.customer, `the customer of job ${worker.job}`);
      assert.equal(now.focus, C.validate);
      await shot(page, '2-job');

      await tap(page, 'confirm');
      now = await until(page, (s) => s.active[0] === C.picturesPage && s.playing, 'the live camera');
      // The confirm button went with its page: the focus is on the camera view, the bars on screen.
      assert.deepEqual([now.tabs, now.focus, now.top], [[T.loginTab, T.picturesTab, T.jobTab], C.camera, 0]);
      assert.equal(now.label, welcome);
      await tap(page, 'camera');
      await until(page, (s) => s.flash, 'the flash of a photo taken');
      await shot(page, '3-pictures');

      // The phone ends the camera's tracks while another app is in front, with no "ended" event.
      await page.eval(() => {
        const show = (on) => {
          Object.defineProperty(document, 'hidden', { configurable: true, get: () => !on });
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'visible' : 'hidden') });
          document.dispatchEvent(new Event('visibilitychange'));
        };
        show(false);
        for (const track of document.querySelector('video').srcObject.getTracks()) track.stop();
        show(true);
      });
      await until(page, (s) => s.live && s.playing, 'the camera opened again');

      await page.click('.titlebar .close');
      await until(page, (s) => s.session && s.session !== now.session && s.focus === C.loginPage, 'a fresh page');
      await page.close();
    });

    test('on a slow link nothing typed at 60 ms a key is lost, and the return key moves on as a tap would', async () => {
      const link = await slowLink(new URL(env.server.https).port);
      let page;
      try {
        page = await env.browser.newPage();
        await page.goto(`https://127.0.0.1:${link.port}/m`);
        // The worker starts typing as soon as the field shows, before the first answers are in.
        await until(page, (s) => s.user !== undefined, 'the page drawn', slowWaitTries);
        await tap(page, 'user');
        await page.type(worker.user, keyDelay);
        await page.press('Enter');
        await page.type(worker.password, keyDelay);
        await page.press('Enter');
        let now = await until(page, (s) => s.active[0] === C.jobPage, 'the job page', slowWaitTries);
        assert.deepEqual([now.label, now.user, now.password], [T.welcome + worker.name, worker.user, worker.password]);
        // Job 42's customer is the fixture's name with accents and an ampersand.
        await tap(page, 'job');
        await page.type('42', keyDelay);
        await page.press('Enter');
        now = await until(page, (s) => s.customer !== null, 'the customer of job 42', slowWaitTries);
        assert.deepEqual([now.job, now.customer], ['42', 'Café Müller & Söhne']);
      } finally {
        await page?.close();
        await link.close();
      }
    });

    test('a lost signal: typing lands in emptied fields, and the login goes through by itself once it is back', async () => {
      const link = await slowLink(new URL(env.server.https).port, { rtt: 0, kbit: Infinity });
      let page;
      try {
        page = await env.browser.newPage();
        await page.goto(`https://127.0.0.1:${link.port}/m`);
        await until(page, (s) => s.focus === C.loginPage, 'the login page', slowWaitTries);
        link.drop();
        await tap(page, 'user');
        await page.type(worker.user);
        await tap(page, 'password');
        await page.type(worker.password);
        await tap(page, 'login');
        let now = await until(page, (s) => s.status === 'Connection Error', 'Connection Error', slowWaitTries);
        assert.deepEqual([now.user, now.password, now.label], [worker.user, worker.password, '']);
        await shot(page, '4-connection-error');
        link.restore();
        // Nothing is tapped: the page sends the waiting events again by itself.
        now = await until(page, (s) => s.label === T.welcome + worker.name, 'the login', slowWaitTries);
        assert.deepEqual([now.active, now.status], [[C.jobPage], null]);
      } finally {
        await page?.close();
        await link.close();
      }
    });
  });
}
