// Starts the page: draws it from the boot document, wires its events, sends "show" first.
import { RequestQueue, Channel } from './transport.js';
import { drawPage } from './page.js';
import { Patcher } from './patch.js';
import { kinds } from './kinds.js';
import { Fields, listen } from './events.js';
import { CameraView } from './camera.js';
import { Notice } from './notice.js';

const boot = JSON.parse(document.getElementById('boot').textContent);
const { session, page, endpoints } = boot;
const view = drawPage(page, document.body);
const notice = new Notice(boot.messages, document.body);
const fields = new Fields(view);
const cameras = new Map();
const patcher = new Patcher(view, fields);
const channel = new Channel(notice, boot.sessionTimeout);
const queue = new RequestQueue();
let seq = 0;
// Pages the user picked since the last event, by tab panel.
let picked = {};

// Queues one event; its body (seq, texts) is made when its turn comes and kept for retries.
// A control the user cannot reach by then (hidden, disabled, on another page) sends nothing.
function raise(control, event, params, strategy = 'all') {
  const typed = fields.snapshot();
  const url = endpoints[kinds[view.controls.get(control)?.kind]?.endpoint ?? 'event'];
  const run = async () => {
    if (!view.reachable(control)) return;
    const body = { session, seq: seq + 1, control, event, texts: fields.take() };
    if (params) body.params = params;
    if (Object.keys(picked).length) [body.pages, picked] = [picked, {}];
    const answer = await channel.send(url, body);
    if (!answer) {
      picked = { ...body.pages, ...picked };
      return fields.keep(Object.keys(body.texts));
    }
    seq = body.seq;
    patcher.answer(answer, typed, cameras);
    if (answer.error) notice.alert(answer.error);
  };
  queue.add({ key: `${control} ${event}`, run }, strategy);
}

let closed = false;
function close() {
  if (closed) return;
  closed = true;
  // The state goes too, so that an instance that never held the session ends it as well; then it is forgotten.
  navigator.sendBeacon(endpoints.close, JSON.stringify({ session, resume: channel.held }));
  channel.held = null;
}
const fresh = () => location.assign(location.pathname + location.search);

const actions = {
  tab(el) {
    const panel = patcher.pick(el.dataset.name);
    if (panel) picked[panel] = el.dataset.name;
  },
  capture: (el) => cameras.get(el.dataset.name)?.capture(),
  reopen: (el) => cameras.get(el.closest('[data-name]').dataset.name)?.retry(),
  retry: () => notice.retry(),
  dismiss: () => notice.box.close(),
  restart: fresh,
  close() {
    close();
    fresh();
  },
};

listen(view, fields, { raise, action: (name, el) => actions[name]?.(el) });
for (const c of page.controls) patcher.props(c.name, c.props);
if (page.form.events.includes('show')) raise(page.form.name, 'show');

for (const c of view.controls.values()) {
  if (!c.video) continue;
  const camera = new CameraView(c, (event, params, strategy) => raise(c.name, event, params, strategy));
  cameras.set(c.name, camera);
  camera.first(c.d.props.cameraDefault);
}
// What the form asked for before it was drawn, as an event's answer would.
patcher.answer({ focus: page.focus, camera: page.camera }, undefined, cameras);

addEventListener('pagehide', close);
// Back from the browser's page cache after the close notice: that session is gone.
addEventListener('pageshow', (e) => e.persisted && closed && fresh());
