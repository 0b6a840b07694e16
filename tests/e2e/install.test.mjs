// Putting the page on a phone's home screen: Chromium's own installability check over HTTPS, where
// the installed app starts, and what the browser fetched for it beside the first load.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, phone } from './harness.mjs';

// A browser context of the kind that can install: an incognito one (every newContext) never can.
async function profileBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'jobimages-install-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    ...phone,
    ignoreHTTPSErrors: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  return { context, async close() { await context.close(); rmSync(profile, { recursive: true, force: true }); } };
}

const servers = [];
after(async () => { for (const server of servers) await server.stop(); });

const places = [
  { what: 'at the root', args: [], base: '' },
  { what: 'under --base-path', args: ['--base-path', '/jobs'], base: '/jobs' },
];
for (const { what, args, base } of places) {
  test(`${what}, over HTTPS: Chromium finds the page installable, and the app starts at the page`, async (t) => {
    const server = await startServer(args);
    servers.push(server);
    const browser = await profileBrowser();
    try {
      const page = browser.context.pages()[0] ?? await browser.context.newPage();
      // What the browser fetched for the install offer, beside the page and its script.
      const installFiles = [];
      page.on('response', (r) => {
        if (!/\.(webmanifest|png)$/.test(new URL(r.url()).pathname)) return;
        installFiles.push(r.allHeaders().then((headers) => (
          { url: r.url(), status: r.status(), cache: headers['cache-control'], bytes: Number(headers['content-length']) })));
      });
      await page.goto(`${server.https}${base}/m`);
      const cdp = await browser.context.newCDPSession(page);
      const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
      assert.deepEqual(installabilityErrors, []);
      const manifest = await cdp.send('Page.getAppManifest');
      assert.deepEqual(manifest.errors, []);
      const origin = new URL(server.https).origin;
      assert.equal(manifest.parsed?.scope, `${origin}${base}/`);
      // The app's id is its start URL: the page itself, under the base path.
      assert.equal((await cdp.send('Page.getAppId')).appId, `${origin}${base}/m`);

      // Chromium read the manifest and an icon to decide (both answered before the check returns).
      const fetched = await Promise.all(installFiles);
      assert.ok(fetched.length >= 2, `fetched ${JSON.stringify(fetched)}`);
      for (const file of fetched) {
        assert.equal(file.status, 200, file.url);
        assert.match(file.cache, /max-age=31536000, immutable/, file.url);
      }
      t.diagnostic(`fetched for the install offer: ${fetched.map((f) => `${new URL(f.url).pathname.split('/').pop()} ${f.bytes} B`).join(', ')}`);
    } finally {
      await browser.close();
    }
  });
}
