// The device proof in Chromium: a login gives the browser a cookie its script cannot read, sent
// back on the page's events only; with it the phone's guesses count for the phone alone, a
// forged one counts as a stranger's, and no proof lets anyone in without the password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serveFile, newPhone, openPage, enter, click, look, worker } from './harness.mjs';

const env = serveFile();
const day = 24 * 3600;

async function login(context, password) {
  const page = await openPage(context, env.server.https);
  await enter(page, 'UniUserName', worker.user);
  await enter(page, 'UniEPassword', password);
  await click(page, 'UniBLogin');
  const shown = (await look(page)).label;
  await page.close();
  return shown;
}

// The failures the log counted for the account at the source of the last failed login of the
// page's session, and whether that source was a device.
async function lastFailure() {
  const pattern = /login failed for user '[^']*' from [^ ]+ \(session \w+; (\d+) failed for it from this (device|address), /g;
  // The log is written behind the answers: a bounded wait for the line.
  for (let i = 0; i < 100; i++) {
    const lines = [...env.server.log().matchAll(pattern)];
    if (lines.length > lastFailure.seen) {
      lastFailure.seen = lines.length;
      const [, count, source] = lines.at(-1);
      return { count: Number(count), source };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('no new failed login in the log');
}
lastFailure.seen = 0;

test('a login gives the phone a proof it keeps, counted for that phone alone, and a forged one proves nothing', async () => {
  const phone = await newPhone(env.browser);
  assert.match(await login(phone, worker.password), /^Welcome Back /);
  const [cookie] = (await phone.cookies()).filter((c) => c.name === 'jobimages_device');
  assert.ok(cookie, 'the login set a device proof');
  assert.deepEqual({ httpOnly: cookie.httpOnly, secure: cookie.secure, sameSite: cookie.sameSite, path: cookie.path },
    { httpOnly: true, secure: true, sameSite: 'Strict', path: '/m' });
  const lasts = cookie.expires - Date.now() / 1000;
  assert.ok(lasts > 29 * day && lasts <= 30 * day, `the proof lasts ${lasts / day} days`);
  // The page's own script never sees it.
  const page = await openPage(phone, env.server.https);
  assert.equal(await page.evaluate(() => document.cookie.includes('jobimages_device')), false);
  await page.close();

  // A guesser at the same address (another browser, no proof) misses three times.
  const guesser = await newPhone(env.browser);
  for (let i = 0; i < 3; i++) {
    assert.equal(await login(guesser, `guess${i}`), 'Login Failed');
    assert.deepEqual(await lastFailure(), { count: i + 1, source: 'address' });
  }
  // Her phone mistypes: its own first failure, not the address's fourth; the proof lets no one in.
  assert.equal(await login(phone, 'not-her-password'), 'Login Failed');
  assert.deepEqual(await lastFailure(), { count: 1, source: 'device' });
  assert.match(await login(phone, worker.password), /^Welcome Back /);

  // A proof changed by one character is a stranger's: counted at the address (after its wait).
  const forger = await newPhone(env.browser);
  const middle = Math.floor(cookie.value.length / 2);
  const forged = cookie.value.slice(0, middle) + (cookie.value[middle] === 'A' ? 'B' : 'A') + cookie.value.slice(middle + 1);
  await forger.addCookies([{ ...cookie, value: forged }]);
  assert.equal(await login(forger, 'guess3'), 'Login Failed');
  assert.deepEqual(await lastFailure(), { count: 4, source: 'address' });
  await Promise.all([phone.close(), guesser.close(), forger.close()]);
});
