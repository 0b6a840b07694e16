// The three browser engines behind one small driver, so that one walk runs in each:
// Chromium through playwright-core, Firefox ESR through puppeteer-core over WebDriver BiDi,
// and WebKitGTK through WebKitWebDriver's classic WebDriver protocol (under Xvfb).
// A driver: goto(url), eval(fn, arg), click(selector), type(text, delay), press(key),
// shot(path), close().
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { freePort, launchBrowser, phone } from './harness.mjs';

const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const firefoxPath = process.env.FIREFOX_PATH || '/usr/bin/firefox-esr';
const webkitDriverPath = process.env.WEBKIT_DRIVER_PATH || '/usr/bin/WebKitWebDriver';
const miniBrowserPath = process.env.MINIBROWSER_PATH || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const phoneSize = phone.viewport;
// How long WebKitWebDriver may take to listen after it was started.
const driverStartTries = 100;
const driverStartPause = 50;
// How long a new WebKit session may take to open, and how many tries it gets.
const sessionTimeout = 90000;
const sessionTries = 3;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const missingFile = (...paths) => paths.filter((p) => !existsSync(p)).map((p) => `${p} is missing`).join(', ') || null;

// Playwright and puppeteer share most of a page's methods.
function pageDriver(page, tapper) {
  return {
    goto: (url) => page.goto(url),
    eval: (fn, arg) => page.evaluate(fn, arg),
    click: (selector) => tapper(selector),
    type: (text, delay = 0) => page.keyboard.type(text, { delay }),
    press: (key) => page.keyboard.press(key),
    shot: (path) => page.screenshot({ path }),
    close: () => page.close(),
  };
}

const chromiumEngine = {
  name: 'Chromium',
  missing: () => missingFile(chromiumPath),
  async launch() {
    const browser = await launchBrowser();
    return {
      async newPage(size = phoneSize) {
        const context = await browser.newContext({ ...phone, viewport: size, ignoreHTTPSErrors: true });
        const page = await context.newPage();
        return { ...pageDriver(page, (s) => page.tap(s)), close: () => context.close() };
      },
      close: () => browser.close(),
    };
  },
};

const firefoxEngine = {
  name: 'Firefox',
  missing: () => missingFile(firefoxPath),
  async launch() {
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: firefoxPath,
      headless: true,
      acceptInsecureCerts: true,
      extraPrefsFirefox: { 'media.navigator.streams.fake': true, 'media.navigator.permission.disabled': true },
    });
    return {
      async newPage(size = phoneSize) {
        const context = await browser.createBrowserContext();
        const page = await context.newPage();
        await page.setViewport({ ...size, deviceScaleFactor: 2 });
        return { ...pageDriver(page, (s) => page.click(s)), close: () => context.close() };
      },
      close: () => browser.close(),
    };
  },
};


// WebDriver's key codes for the keys the walk presses.
const webdriverKeys = { Enter: '\uE007', Tab: '\uE004' };

const webkitEngine = {
  name: 'WebKit',
  missing: () => missingFile(webkitDriverPath, miniBrowserPath) ?? (process.env.DISPLAY ? null : 'no X display (run under xvfb-run)'),
  async launch() {
    let driver;
    let base;
    // Starts a driver of its own on a free port and waits until it listens.
    const startDriver = async () => {
      const port = await freePort();
      driver = spawn(webkitDriverPath, [`--port=${port}`], { stdio: 'ignore' });
      base = `http://127.0.0.1:${port}`;
      for (let i = 0; i < driverStartTries; i++) {
        if (await fetch(`${base}/status`).then((r) => r.ok, () => false)) break;
        await sleep(driverStartPause);
      }
    };
    const call = async (method, path, body, timeout) => {
      const res = await fetch(base + path, {
        method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
        signal: timeout ? AbortSignal.timeout(timeout) : undefined,
      });
      const { value } = await res.json();
      if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${value?.error} ${value?.message}`);
      return value;
    };
    const capabilities = { capabilities: { alwaysMatch: {
      acceptInsecureCerts: true,
      'webkitgtk:browserOptions': {
        binary: miniBrowserPath,
        args: ['--automation', '--enable-media-stream=true', '--enable-mock-capture-devices=true'],
      },
    } } };
    // On a loaded machine MiniBrowser now and then never comes up and the driver holds the new
    // session forever: such a try is given up after a bound and made again with a fresh driver.
    const openSession = async () => {
      for (let attempt = 1; ; attempt++) {
        try {
          return (await call('POST', '/session', capabilities, sessionTimeout)).sessionId;
        } catch (error) {
          if (attempt === sessionTries) throw error;
          driver.kill();
          await startDriver();
        }
      }
    };
    await startDriver();
    return {
      async newPage(size = phoneSize) {
        const sessionId = await openSession();
        const s = (path) => `/session/${sessionId}${path}`;
        const evaluate = (fn, arg) => call('POST', s('/execute/sync'), { script: `return (${fn}).apply(null, arguments)`, args: [arg ?? null] });
        await call('POST', s('/window/rect'), size);
        const keys = (list) => call('POST', s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: list }] });
        return {
          goto: (url) => call('POST', s('/url'), { url }),
          eval: evaluate,
          async click(selector) {
            const element = await call('POST', s('/element'), { using: 'css selector', value: selector });
            await call('POST', s(`/element/${Object.values(element)[0]}/click`), {});
          },
          type: (text, delay = 0) => keys([...text].flatMap((c) => [
            { type: 'keyDown', value: c }, { type: 'keyUp', value: c }, ...(delay ? [{ type: 'pause', duration: delay }] : []),
          ])),
          press: (key) => keys([{ type: 'keyDown', value: webdriverKeys[key] }, { type: 'keyUp', value: webdriverKeys[key] }]),
          shot: async (path) => writeFileSync(path, Buffer.from(await call('GET', s('/screenshot')), 'base64')),
          close: () => call('DELETE', s('')),
        };
      },
      async close() {
        driver.kill();
      },
    };
  },
};

export const engines = { chromium: chromiumEngine, firefox: firefoxEngine, webkit: webkitEngine };
