// Applies properties and change lists to the drawn page. What the user typed into a field
// after the event was raised survives the server's text for it, and goes with the next event.

function showPage(panel, name) {
  for (const sheet of panel.pages) {
    const on = sheet.name === name;
    sheet.el.hidden = !on;
    sheet.tab.setAttribute('aria-selected', on);
  }
}

// Properties the browser draws; the others (align, tabOrder, ...) only shape the first drawing.
const setters = {
  text(c, v) {
    if (c.input.value !== v) c.input.value = v;
  },
  emptyText(c, v) {
    c.input.placeholder = v;
  },
  password(c, v) {
    c.input.type = v ? 'password' : 'text';
    c.input.autocomplete = v ? 'current-password' : 'off';
  },
  visible(c, v) {
    c.el.hidden = !v;
  },
  caption(c, v) {
    (c.tab || c.text || c.el).textContent = v;
  },
  tabVisible(c, v) {
    c.tab.hidden = !v;
  },
  enabled(c, v) {
    c.tab.disabled = !v;
    c.el.inert = !v;
  },
  activePage: (c, v) => showPage(c, v),
};

export class Patcher {
  constructor(view, fields, cameras) {
    Object.assign(this, { view, fields, cameras });
  }

  // `typed`: the fields as they were when the event was raised (none for the first drawing).
  props(name, props, typed) {
    const c = this.view.controls.get(name);
    if (!c) return;
    for (const [prop, value] of Object.entries(props)) {
      if (prop === 'text' && typed) this.fields.settled(name, () => setters.text(c, this.fields.merge(name, typed, value)));
      else setters[prop]?.(c, value);
    }
  }

  // An event's answer: changes, then the focus request, then camera starts.
  answer({ changes = [], focus, camera = [] }, typed) {
    for (const { name, props } of changes) this.props(name, props, typed);
    if (focus) this.focus(focus);
    for (const { name, action } of camera) if (action === 'start') this.cameras.get(name)?.start();
  }

  // A tab sheet takes the focus itself, not its first field: that field would clear on entry.
  focus(name) {
    const c = this.view.controls.get(name);
    (c?.input || c?.el)?.focus({ preventScroll: true });
  }

  // The user picked a tab; returns its panel's name, which the next event tells the server.
  pick(name) {
    const c = this.view.controls.get(name);
    if (!c?.tab || c.tab.disabled) return null;
    showPage(this.view.controls.get(c.d.parent), name);
    return c.d.parent;
  }
}
