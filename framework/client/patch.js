// Applies properties and change lists to the drawn page. What the user typed into a field
// after the event was raised survives the server's text for it, and goes with the next event;
// a focus move the server asks for yields to one the user made meanwhile.
import { reachable } from './dom.js';
import { kinds, showPage } from './kinds.js';

// Takes the focus with nothing happening: a button, the camera view, a field that does not clear on entry.
const quiet = (c) => kinds[c.kind]?.presses || (c.input ? !kinds[c.kind]?.clearsOnEntry?.(c) : c.el.tabIndex === 0);
// Long enough for a screen reader to notice the region was emptied before the next text.
const announcePause = 100;

export class Patcher {
  #said = null;

  constructor(view, fields) {
    Object.assign(this, { view, fields });
  }

  // `typed`: the fields as they were when the event was raised (none for the first drawing).
  props(name, props, typed) {
    const c = this.view.controls.get(name);
    if (!c) return [];
    const set = kinds[c.kind]?.set ?? {};
    const heard = [];
    for (const [prop, value] of Object.entries(props)) {
      if (prop === 'text' && typed) this.fields.settled(name, () => set.text(c, this.fields.merge(name, typed, value)));
      else set[prop]?.(c, value);
      // A new caption of a label or a button is a result the user should hear ("Invalid Job#").
      if (prop === 'caption' && typed && kinds[c.kind]?.spoken && value) heard.push(value);
    }
    return heard;
  }

  // An event's answer: changes, the focus request unless the user moved on, then camera starts.
  // `typed` also tells how far the user had got when the event was raised (its `moves`).
  answer({ changes = [], focus, camera = [] }, typed, cameras) {
    const had = document.activeElement;
    const heard = changes.flatMap(({ name, props }) => this.props(name, props, typed));
    if (focus && this.fields.moves === (typed?.moves ?? this.fields.moves)) this.focus(focus);
    this.rescue(had);
    if (heard.length) this.announce(heard.join('. '));
    for (const { name, action } of camera) if (action === 'start') cameras.get(name)?.start();
  }

  // A tab sheet takes the focus itself, not its first field: that field would clear on entry.
  focus(name) {
    const c = this.view.controls.get(name);
    this.fields.place(c?.input || c?.el);
  }

  // The focus was on `had` and the page hid it: it goes to the first control of the page now
  // shown that does not clear on entry (the camera view, a button), else to the page itself.
  rescue(had) {
    if (!had || had === document.body || had.closest('dialog')) return;
    const now = document.activeElement;
    if (now && now !== document.body && reachable(now)) return;
    const sheet = [...this.view.controls.values()].find((c) => c.tab && reachable(c.el));
    const box = sheet?.name ?? this.view.form.name;
    const first = [...this.view.controls.values()].find((c) => c.d.parent === box && reachable(c.el) && quiet(c));
    this.fields.place(first?.input || first?.el || sheet?.el);
  }

  // Says `text` through the live region; the same text twice is heard twice.
  announce(text) {
    const { live } = this.view;
    live.textContent = '';
    clearTimeout(this.#said);
    this.#said = setTimeout(() => { live.textContent = text; }, announcePause);
  }

  // The user picked a tab; returns its panel's name, which the next event tells the server.
  pick(name) {
    const c = this.view.controls.get(name);
    const panel = this.view.controls.get(c?.d.parent);
    if (!c?.tab || c.tab.disabled || kinds[panel?.kind]?.state !== 'page') return null;
    showPage(panel, name);
    return panel.name;
  }
}
