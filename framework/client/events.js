// One listener per event type on the document; controls are found by their data-name.
import { kinds } from './kinds.js';

// What the user typed: which fields changed since the last event, a typing count per field,
// and `moves`, a count of everything the user did (typing, moving the focus) that an answer's
// focus request must not undo.
export class Fields {
  #changed = new Set();
  #count = new Map();
  #composing = null;  // the field a phone keyboard is building a word in
  #later = new Map();
  #placing = null;  // the element the page itself is moving the focus to
  moves = 0;

  constructor(view) {
    this.view = view;
    this.edits = [...view.controls.values()].filter((c) => kinds[c.kind]?.state === 'text');
  }

  typed(name) {
    this.moves++;
    this.#changed.add(name);
    this.#count.set(name, (this.#count.get(name) || 0) + 1);
  }

  // Whether this focus arrived because the page moved it, not the user (counted as a move).
  focused(el) {
    const ours = el === this.#placing;
    this.#placing = null;
    if (!ours) this.moves++;
    return ours;
  }

  // Moves the focus for the page, without scrolling: the page keeps its place under the bars.
  place(el) {
    if (!el || el === document.activeElement) return;
    this.#placing = el;
    el.focus({ preventScroll: true });
    if (this.#placing === el) this.#placing = null;
  }

  compose(name) {
    this.#composing = name;
  }

  composed() {
    const name = this.#composing;
    this.#composing = null;
    const apply = this.#later.get(name);
    this.#later.delete(name);
    apply?.();
  }

  // Runs `apply` now, or once the keyboard has finished its word: a text set mid-word breaks it.
  settled(name, apply) {
    if (this.#composing === name) this.#later.set(name, apply);
    else apply();
  }

  // Each field's typing count and text when an event is raised, and how far the user had got.
  snapshot() {
    const snap = new Map(this.edits.map((c) => [c.name, { count: this.#count.get(c.name) || 0, text: c.input.value }]));
    snap.moves = this.moves;
    return snap;
  }

  // The text for a field the server set, keeping what the user typed after `snapshot`:
  // their edit since then goes after the server's text (a cleared field holds just that).
  merge(name, snapshot, text) {
    const then = snapshot.get(name);
    const now = this.view.controls.get(name).input.value;
    if (!then || (this.#count.get(name) || 0) === then.count) return text;
    this.#changed.add(name);
    let start = 0;
    while (start < then.text.length && then.text[start] === now[start]) start++;
    let end = 0;
    while (end < then.text.length - start && then.text.at(-1 - end) === now.at(-1 - end)) end++;
    return text + now.slice(start, now.length - end);
  }

  // Empties a field the server clears on entry, at once: what the user types next must not
  // land inside the old text while the network is slow. The server clears its copy itself.
  clear(name) {
    this.view.controls.get(name).input.value = '';
  }

  // The texts to send with an event, of the fields the user can reach now (the server takes no
  // other); those count as sent, the others wait until their field is back.
  take() {
    const texts = {};
    for (const name of this.#changed) {
      if (!this.view.reachable(name)) continue;
      texts[name] = this.view.controls.get(name).input.value;
      this.#changed.delete(name);
    }
    return texts;
  }

  // Sends these fields' texts again with the next event (the server did not take them).
  keep(names) {
    for (const name of names) this.#changed.add(name);
  }
}

// `on`: { raise(control, event), action(name, element) } for data-action elements.
export function listen(view, fields, on) {
  const control = (node) => view.controls.get(node.closest?.('[data-name]')?.dataset.name);
  const wants = (c, event) => kinds[c?.kind]?.events.includes(event) && c.d.events?.includes(event);
  const field = (node) => {
    const c = control(node);
    return c?.input === node ? c : null;
  };
  // A field that lost the focus to another window or to an alert box gets it back: no new entry.
  let parked = null;
  const press = (c) => {
    if (!view.reachable(c.name)) return;
    fields.place(c.el);
    if (wants(c, 'click')) on.raise(c.name, 'click');
  };

  addEventListener('blur', (e) => {
    if (e.target === window && field(document.activeElement)) parked = document.activeElement;
  });
  document.addEventListener('focusout', (e) => {
    if (field(e.target) && e.relatedTarget?.closest('dialog')) parked = e.target;
  });
  document.addEventListener('focusin', (e) => {
    const c = field(e.target);
    if (c) {
      const back = e.target === parked;
      parked = null;
      if (back) return;
    }
    fields.focused(e.target);
    if (!c || !wants(c, 'enter')) return;
    if (kinds[c.kind]?.clearsOnEntry?.(c)) fields.clear(c.name);
    on.raise(c.name, 'enter');
  });
  document.addEventListener('input', (e) => field(e.target) && fields.typed(field(e.target).name));
  document.addEventListener('compositionstart', (e) => field(e.target) && fields.compose(field(e.target).name));
  document.addEventListener('compositionend', () => fields.composed());
  // Pages are forms for the sake of password managers; the return key is handled below instead.
  document.addEventListener('submit', (e) => e.preventDefault());
  document.addEventListener('click', (e) => {
    const act = e.target.closest('[data-action]');
    if (act) return on.action(act.dataset.action, act);
    const c = control(e.target);
    // WebKit leaves a tapped button unfocused, so its next Tab would start at the top.
    if (kinds[c?.kind]?.presses) press(c);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    // The camera view is a button to assistive technology and the keyboard too.
    if (e.target.dataset?.action === 'capture') {
      e.preventDefault();
      return e.target.click();
    }
    const c = e.key === 'Enter' && !e.isComposing && field(e.target);
    if (!c) return;
    // Return moves on as a phone user expects: to the next field, or presses the button after it.
    e.preventDefault();
    const next = c.next && view.reachable(c.next.name) ? c.next : null;
    if (next?.input) next.input.focus();
    else if (next) press(next);
    else e.target.blur();
  });
}
