// A worker's whole walk through the page in Chromium, over HTTPS and over plain HTTP, with
// every event the page sent; then the walk every engine runs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { walkIn } from './walk.mjs';
import {
  serveFile, newPhone, openPage, enter, click, tap, look, answerTo, videoPlays,
} from './harness.mjs';

const env = serveFile();

for (const scheme of ['https', 'http']) {
  describe(`the walk over ${scheme}`, () => {
    test('logs in, validates a job, confirms its customer and shows the live camera', async () => {
      const context = await newPhone(env.browser);
      const page = await openPage(context, env.server[scheme]);

      assert.deepEqual(page.events[0], { session: page.events[0].session, seq: 1, control: 'MainmForm', event: 'show', texts: {} });
      assert.equal(await page.title(), 'New Application');
      assert.equal(await page.locator('.titlebar h1').textContent(), 'Job Images');
      const fresh = await look(page);
      assert.deepEqual(fresh.tabs, ['Login']);
      assert.deepEqual(fresh.active, ['UnimTabLogin']);
      assert.deepEqual(fresh.user, { value: 'User Name', shown: true });
      assert.deepEqual(fresh.password, { value: '', shown: true, placeholder: 'Password', type: 'password' });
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
      for (const name of ['UniUserName', 'UniEPassword']) {
        await answerTo(page, name, 'enter', () => tap(page, name));
        assert.equal(await page.locator(`[data-name="${name}"]`).inputValue(), '');
      }

      await enter(page, 'UniUserName', 'bob@example.com');
      await enter(page, 'UniEPassword', 'secret2');
      await click(page, 'UniBLogin');
      let now = await look(page);
      assert.equal(now.label, 'Login Failed');
      assert.deepEqual(now.tabs, ['Login']);

      await enter(page, 'UniUserName', 'ann@example.com');
      await enter(page, 'UniEPassword', 'secret1');
      await click(page, 'UniBLogin');
      // What was typed goes with the next event, each field's text once.
      const [, password, login] = page.events.filter((e) => e.event !== 'fs_camera_resize').slice(-3);
      assert.deepEqual([password.texts, login.texts], [{ UniUserName: 'ann@example.com' }, { UniEPassword: 'secret1' }]);
      now = await look(page);
      assert.equal(now.label, 'Welcome Back Ann Archer');
      assert.deepEqual(now.tabs, ['Login', 'Set Job #']);
      assert.deepEqual(now.active, ['UnimTabJob']);
      assert.equal(now.job.value, 'Enter Job Number');

      await enter(page, 'UnimEditJobno', '999');
      await click(page, 'UnimButJob');
      now = await look(page);
      assert.equal(now.validate, 'Invalid Job#');
      assert.equal(now.customer.shown, false);
      await answerTo(page, 'UnimEditJobno', 'enter', () => tap(page, 'UnimEditJobno'));
      now = await look(page);
      assert.equal(now.validate, 'Validate Job #');
      assert.equal(now.job.value, '');

      await page.keyboard.type('5');
      await click(page, 'UnimButJob');
      now = await look(page);
      assert.deepEqual(now.customer, { value: 'Acme Haulage Ltd', shown: true });
      assert.equal(now.confirm, true);
      assert.equal(await page.locator('[data-name="UnimButCustomer"]').textContent(), 'Confirm Customer');

      const answer = await click(page, 'UnimButCustomer');
      assert.deepEqual(answer.camera, [{ name: 'UnimFSCamera1', action: 'start' }]);
      now = await look(page);
      assert.deepEqual(now.tabs, ['Login', 'Take Pictures', 'Set Job #']);
      assert.deepEqual(now.active, ['UnimPictures']);
      assert.equal(now.label, 'Welcome Back Ann Archer');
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
