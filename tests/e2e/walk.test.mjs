// A worker's whole walk through the page in Chromium, over HTTPS and over plain HTTP, with
// every event the page sent; then the walk every engine runs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { walkIn } from './walk.mjs';
import {
  serveFile, newPhone, openPage, enter, click, tap, look, answerTo, videoPlays, C, T, worker, refused,
} from './harness.mjs';

const env = serveFile();

for (const scheme of ['https', 'http']) {
  describe(`the walk over ${scheme}`, () => {
    test('logs in, validates a job, confirms its customer and shows the live camera', async () => {
      const context = await newPhone(env.browser);
      const page = await openPage(context, env.server[scheme]);

      assert.deepEqual(page.events[0], { session: page.events[0].session, seq: 1, control: C.form, event: 'show', texts: {} });
      assert.equal(await page.title(), 'New Application');
      assert.equal(await page.locator('.titlebar h1').textContent(), T.title);
      const fresh = await look(page);
      assert.deepEqual(fresh.tabs, [T.loginTab]);
      assert.deepEqual(fresh.active, [C.loginPage]);
      assert.deepEqual(fresh.user, { value: T.userPrompt, shown: true });
      assert.deepEqual(fresh.password, { value: '', shown: true, placeholder: T.passwordPrompt, type: 'password' });
      assert.equal(fresh.label, '');
      assert.equal(fresh.customer.shown, false);
      assert.equal(fresh.confirm, false);
      // The camera on the hidden picture page was asked for the rear one, as a preference.
      await page.waitForFunction(() => window.cameraRequests.length > 0);
      assert.deepEqual(await page.evaluate(() => window.cameraRequests[0]),
        { video: { facingMode: { ideal: 'environment' } }, audio: false });
      const video = await page.locator('video').evaluate((v) => [v.muted, v.autoplay, v.playsInline]);
      assert.deepEqual(video, [true, true, true]);

      // Focus clears each field, on every entry.
      for (const name of [C.user, C.password]) {
        await answerTo(page, name, 'enter', () => tap(page, name));
        assert.equal(await page.locator(`[data-name="${name}"]`).inputValue(), '');
      }

      await enter(page, C.user, refused.user);
      await enter(page, C.password, refused.password);
      await click(page, C.login);
      let now = await look(page);
      assert.equal(now.label, T.loginFailed);
      assert.deepEqual(now.tabs, [T.loginTab]);

      await enter(page, C.user, worker.user);
      await enter(page, C.password, worker.password);
      await click(page, C.login);
      // What was typed goes with the next event, each field's text once.
      const [, password, login] = page.events.filter((e) => e.event !== 'fs_camera_resize').slice(-3);
      assert.deepEqual([password.texts, login.texts], [{ [C.user]: worker.user }, { [C.password]: worker.password }]);
      now = await look(page);
      assert.equal(now.label, T.welcome + worker.name);
      assert.deepEqual(now.tabs, [T.loginTab, T.jobTab]);
      assert.deepEqual(now.active, [C.jobPage]);
      assert.equal(now.job.value, T.jobPrompt);

      await enter(page, C.job, refused.job);
      await click(page, C.validate);
      now = await look(page);
      assert.equal(now.validate, T.invalidJob);
      assert.equal(now.customer.shown, false);
      await answerTo(page, C.job, 'enter', () => tap(page, C.job));
      now = await look(page);
      assert.equal(now.validate, T.validateCaption);
      assert.equal(now.job.value, '');

      await page.keyboard.type(worker.job);
      await click(page, C.validate);
      now = await look(page);
      assert.deepEqual(now.customer, { value: worker.customer, shown: true });
      assert.equal(now.confirm, true);
      assert.equal(await page.locator(`[data-name="${C.confirm}"]`).textContent(), T.confirmCaption);

      const answer = await click(page, C.confirm);
      assert.deepEqual(answer.camera, [{ name: C.camera, action: 'start' }]);
      now = await look(page);
      assert.deepEqual(now.tabs, [T.loginTab, T.picturesTab, T.jobTab]);
      assert.deepEqual(now.active, [C.picturesPage]);
      assert.equal(now.label, T.welcome + worker.name);
      // Start asks again, with no preference for a camera.
      await page.waitForFunction(() => window.cameraRequests.length > 1);
      assert.deepEqual(await page.evaluate(() => window.cameraRequests.at(-1)), { video: true, audio: false });
      await videoPlays(page);
      // Nothing was reported while the view's page was hidden; then the first stream stopping
      // and the new one starting.
      const notices = () => page.events.filter((e) => /^fs_camera_(start|stop)$/.test(e.event)).map((e) => e.event);
      const resized = () => page.events.some((e) => e.event === 'fs_camera_resize');
      // The notices follow the first frames through the page's request queue: on a busy machine
      // they may still be on their way when the video plays. Bounded: 5 s at most.
      for (let i = 0; i < 100 && (notices().length < 2 || !resized()); i++) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(notices(), ['fs_camera_stop', 'fs_camera_start']);
      assert.ok(resized());
      const seqs = page.events.map((e) => e.seq);
      assert.deepEqual(seqs, seqs.map((_, i) => i + 1));

      assert.deepEqual(page.errors, []);
      await context.close();
    });
  });
}

walkIn('chromium');
