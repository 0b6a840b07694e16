// One listener per event type on the document; controls are found by their data-name.

// What the user typed: which fields changed since the last event, and a typing count per field.
export class Fields {
  #changed = new Set();
  #count = new Map();
  #composing = null;  // the field a phone keyboard is building a word in
  #later = new Map();

  constructor(view) {
    this.view = view;
    this.edits = [...view.controls.values()].filter((c) => c.input);
  }

  typed(name) {
    this.#changed.add(name);
    this.#count.set(name, (this.#count.get(name) || 0) + 1);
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

  // Each field's typing count and text when an event is raised.
  snapshot() {
    return new Map(this.edits.map((c) => [c.name, { count: this.#count.get(c.name) || 0, text: c.input.value }]));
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

  // The texts to send with an event; the fields count as sent.
  take() {
    const texts = {};
    for (const name of this.#changed) texts[name] = this.view.controls.get(name).input.value;
    this.#changed.clear();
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
  const wants = (c, event) => c?.d.events?.includes(event);
  const field = (node) => {
    const c = control(node);
    return c?.input === node ? c.name : null;
  };
  // A field that lost the focus to another window or to an alert box gets it back: no new entry.
  let parked = null;

  addEventListener('blur', (e) => {
    if (e.target === window && field(document.activeElement)) parked = document.activeElement;
  });
  document.addEventListener('focusout', (e) => {
    if (field(e.target) && e.relatedTarget?.closest('dialog')) parked = e.target;
  });
  document.addEventListener('focusin', (e) => {
    const name = field(e.target);
    if (!name) return;
    const back = e.target === parked;
    parked = null;
    if (!back && wants(control(e.target), 'enter')) on.raise(name, 'enter');
  });
  document.addEventListener('input', (e) => field(e.target) && fields.typed(field(e.target)));
  document.addEventListener('compositionstart', (e) => field(e.target) && fields.compose(field(e.target)));
  document.addEventListener('compositionend', () => fields.composed());
  // Pages are forms for the sake of password managers; nothing is ever submitted.
  document.addEventListener('submit', (e) => e.preventDefault());
  document.addEventListener('click', (e) => {
    const act = e.target.closest('[data-action]');
    if (act) return on.action(act.dataset.action, act);
    const c = control(e.target);
    if (c?.kind === 'button' && wants(c, 'click')) on.raise(c.name, 'click');
  });
  // The return key on a phone's keyboard closes it, as it does in a native app.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && field(e.target)) e.target.blur();
    // The camera view is a button to assistive technology and the keyboard too.
    if ((e.key === 'Enter' || e.key === ' ') && e.target.dataset.action === 'capture') e.target.click();
  });
}
