// The browser's control kinds against the server's: the same kinds, each with the same events,
// sent to the same endpoint, the same browser state, and every property the server describes
// handled by the browser (set when it changes, or read when the control is drawn) and no other.
// The server's side is printed by its ui_kinds program (UI_KINDS).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { kinds } from '../../../framework/client/kinds.js';

const program = process.env.UI_KINDS;
const skip = !program ? 'UI_KINDS is not set (CTest sets it once the ui_kinds program is built)'
  : !existsSync(program) ? `no ui_kinds program at ${program}` : false;

test('every control kind has the same events, endpoint, browser state and properties in the server and in the browser', { skip }, () => {
  const server = JSON.parse(execFileSync(program, { encoding: 'utf8' }));
  const browser = Object.fromEntries(Object.entries(kinds).map(([name, k]) => [name, {
    events: [...k.events].sort(),
    endpoint: k.endpoint ?? 'event',
    state: k.state,
    props: [...Object.keys(k.set), ...k.drawn].sort(),
  }]));
  const described = Object.fromEntries(Object.entries(server).map(([name, k]) => [name, {
    events: [...k.events].sort(),
    endpoint: k.endpoint,
    state: k.state,
    props: [...k.props].sort(),
  }]));
  assert.deepEqual(browser, described);
});
