// The browser's control kinds against the server's: the same kinds, each with the same events
// and the same browser state. The server's side is printed by its ui_kinds program (UI_KINDS).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { kinds } from '../../../framework/client/kinds.js';

const program = process.env.UI_KINDS;
const skip = !program ? 'UI_KINDS is not set (CTest sets it once the ui_kinds program is built)'
  : !existsSync(program) ? `no ui_kinds program at ${program}` : false;

test('every control kind has the same events and browser state in the server and in the browser', { skip }, () => {
  const server = JSON.parse(execFileSync(program, { encoding: 'utf8' }));
  const browser = Object.fromEntries(Object.entries(kinds).map(([name, k]) => [name, { events: [...k.events].sort(), state: k.state }]));
  const described = Object.fromEntries(Object.entries(server).map(([name, k]) => [name, { events: [...k.events].sort(), state: k.state }]));
  assert.deepEqual(browser, described);
});
