// What the browser tests stand on: the real server on loopback ports with an SQLite fixture
// database, Debian's chromium with a fake camera, a phone-sized context, and small waits.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createServer } from 'node:net';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const root = resolve(import.meta.dirname, '../..');
export const serverBinary = process.env.JOBIMAGES_SERVER || join(root, 'build/server/jobimages');
const fixtures = process.env.JOBIMAGES_FIXTURES || join(root, 'tests/fixtures');
export const screenshotDir = process.env.JOBIMAGES_SCREENSHOTS || join(root, 'test-results/screenshots');

// The walk every client scripts: the controls by role, the texts the page shows, the accounts.
export const walk = JSON.parse(readFileSync(join(fixtures, 'walk.json'), 'utf8'));
export const { controls: C, texts: T } = walk;
export const { fixture: worker, refused } = walk.accounts;

// How long the server may take to answer its first request after it was started.
const startTries = 150;
const startPause = 100;

export const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((ok, fail) => {
    const probe = createServer().once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => ok(port));
    });
  });
}

function fixtureDatabase(folder) {
  const db = join(folder, 'jobs.db');
  const sql = ['schema.sql', 'seed.sql'].map((f) => readFileSync(join(fixtures, f), 'utf8')).join('\n');
  execFileSync('sqlite3', [db], { input: sql });
  return db;
}

// A start folder of its own: the dev certificates the server loads, its sealing key (so that
// a restart opens what the run before it sealed), and its temp folder.
function startFolder() {
  const folder = mkdtempSync(join(tmpdir(), 'jobimages-e2e-'));
  execFileSync(join(root, 'scripts/make-dev-certs'), [folder], { stdio: 'ignore' });
  writeFileSync(join(folder, 'seal.key'), `${'5e'.repeat(32)}\n`, { mode: 0o600 });
  return folder;
}

// Starts the server; `stop()` ends it and removes its folder, `kill()` ends it at once (SIGKILL)
// and `start()` runs it again on the same ports and folder. `log()` is everything it printed.
export async function startServer(extraArgs = []) {
  // A free port can be taken by another test between the probe and the server's bind: a
  // few tries, each with fresh ports.
  const portTries = 3;
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(extraArgs);
    } catch (e) {
      if (attempt >= portTries || !/Address already in use/.test(String(e?.message))) throw e;
    }
  }
}

async function startOnce(extraArgs) {
  if (!existsSync(serverBinary)) throw new Error(`no server binary at ${serverBinary} (set JOBIMAGES_SERVER)`);
  const folder = startFolder();
  const db = fixtureDatabase(folder);
  const [httpPort, httpsPort] = [await freePort(), await freePort()];
  const args = ['--bind', '127.0.0.1', '--http-port', httpPort, '--https-port', httpsPort, '--start-folder', folder];
  let output = '';
  let child;
  let exited;
  const spawnOne = () => {
    child = spawn(serverBinary, [...args.map(String), ...extraArgs], {
      env: { ...process.env, JOBIMAGES_DB_SQLITE: db },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    exited = new Promise((r) => child.once('exit', r));
  };
  const server = {
    http: `http://127.0.0.1:${httpPort}`,
    https: `https://127.0.0.1:${httpsPort}`,
    log: () => output,
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
    async start() {
      spawnOne();
      for (let i = 0; i < startTries; i++) {
        if (child.exitCode !== null) break;
        if (await fetch(`${server.http}/m`, { method: 'HEAD' }).then(() => true, () => false)) return server;
        await sleep(startPause);
      }
      await server.stop();
      throw new Error(`the server did not start:\n${output}`);
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
      rmSync(folder, { recursive: true, force: true });
    },
  };
  return server.start();
}

// One server and one browser for a whole test file: started before its tests, stopped after.
export function serveFile(serverArgs = []) {
  const env = {};
  before(async () => {
    env.server = await startServer(serverArgs);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: [
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Records every getUserMedia request's constraints in window.cameraRequests.
function recordCameraRequests() {
  const media = navigator.mediaDevices;
  const real = media.getUserMedia.bind(media);
  window.cameraRequests = [];
  media.getUserMedia = (constraints) => {
    window.cameraRequests.push(constraints);
    return real(constraints);
  };
}

export async function newPhone(browser, options = {}) {
  const context = await browser.newContext({ ...phone, ignoreHTTPSErrors: true, ...options });
  context.touch = options.hasTouch ?? phone.hasTouch;
  await context.addInitScript(recordCameraRequests);
  return context;
}

// Opens a fresh job images page and waits until its "show" has been answered.
export async function openPage(context, base) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // Every event body the page sent, in order, retries included.
  page.events = [];
  page.on('request', (r) => eventOf(r) && page.events.push(eventOf(r)));
  const shown = page.waitForResponse((r) => eventOf(r.request())?.event === 'show');
  await page.goto(`${base}/m`);
  await shown;
  return page;
}

// The event a request to /m/event or /m/camera carries, or null.
export function eventOf(request) {
  if (request.method() !== 'POST' || !/\/m\/(event|camera)$/.test(new URL(request.url()).pathname)) return null;
  return request.postDataJSON();
}

// Does `action` and returns the answer to the event it raises on `control` (`event`).
export async function answerTo(page, control, event, action) {
  const answered = page.waitForResponse((r) => {
    const body = eventOf(r.request());
    return body?.control === control && body.event === event;
  });
  // An action that fails leaves no wait behind to fail later.
  answered.catch(() => {});
  await action();
  return (await answered).json();
}

// A finger on a phone, the mouse on a desktop.
export const tap = (page, name) => {
  const target = `[data-name="${name}"]`;
  return page.context().touch === false ? page.click(target) : page.tap(target);
};

// Taps a field (its "enter" clears it on the server), then types once that answer is in.
export async function enter(page, name, text) {
  await answerTo(page, name, 'enter', () => tap(page, name));
  await page.keyboard.type(text);
}

export async function click(page, name) {
  return answerTo(page, name, 'click', () => tap(page, name));
}

// What the user sees of the page, read in one go.
export function look(page) {
  return page.evaluate((c) => {
    const named = (n) => document.querySelector(`[data-name="${n}"]`);
    const shown = (el) => !!el && el.offsetParent !== null;
    const field = (n) => ({ value: named(n).value, shown: shown(named(n)) });
    return {
      tabs: [...document.querySelectorAll('.tab')].filter(shown).map((t) => t.textContent),
      active: [...document.querySelectorAll('.sheet')].filter(shown).map((s) => s.dataset.name),
      label: named(c.label).textContent,
      user: field(c.user),
      password: { ...field(c.password), placeholder: named(c.password).placeholder, type: named(c.password).type },
      job: field(c.job),
      validate: named(c.validate).textContent,
      customer: field(c.customer),
      confirm: shown(named(c.confirm)),
      alert: document.querySelector('dialog.alert[open] p')?.textContent ?? null,
      status: document.querySelector('.status:not([hidden]) span')?.textContent ?? null,
    };
  }, C);
}

// The alert box's text once it shows; `dismiss` taps its button.
export async function alertText(page, { dismiss = true } = {}) {
  const box = page.locator('dialog.alert[open]');
  await box.waitFor();
  const text = await box.locator('p').textContent();
  if (dismiss) await box.locator('button').tap();
  return text;
}

export async function videoPlays(page) {
  await page.waitForFunction(() => document.querySelector('video').videoWidth > 0);
  const start = await page.evaluate(() => document.querySelector('video').currentTime);
  await page.waitForFunction((t) => document.querySelector('video').currentTime > t, start);
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}
