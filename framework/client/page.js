// Draws the page from its description: the form's title bar, then one element per control
// placed on the design canvas, horizontally in proportion so that 320 to 430 px wide all fit.
import { h, reachable } from './dom.js';
import { kinds } from './kinds.js';

const pct = (part, whole) => `${(100 * part) / whole}%`;

function place(el, d, parentWidth) {
  const s = el.style;
  if (d.props.align === 'client') return el.classList.add('fill');
  if (d.props.align === 'top') {
    s.aspectRatio = `${d.width} / ${d.height}`;
    return el.classList.add('top');
  }
  s.left = pct(d.left, parentWidth);
  s.width = pct(d.width, parentWidth);
  s.top = `${d.top}px`;
  s.minHeight = `${d.height}px`;
}

// What the return key does in a field: the control after it on its page, in drawing order.
function wireReturnKeys(controls) {
  const list = [...controls.values()];
  list.forEach((c, i) => {
    if (!c.input) return;
    const next = list.slice(i + 1).find((n) => n.d.parent === c.d.parent && (n.input || kinds[n.kind]?.presses));
    c.next = next;
    c.input.enterKeyHint = next?.input ? 'next' : 'go';
    // A field with neither placeholder nor text is named by the button that acts on it.
    if (!c.input.hasAttribute('aria-label') && kinds[next?.kind]?.presses) c.input.setAttribute('aria-labelledby', next.el.id);
  });
}

// Returns the view: controls by name, each { name, kind, d (its description), el, ... },
// and `live`, the region that announces results to a screen reader.
export function drawPage(page, root) {
  const { form } = page;
  const title = h('header', { className: 'titlebar' }, [h('h1', { textContent: form.caption })]);
  if (form.closeButton) title.append(h('button', { type: 'button', className: 'close' }, [], { action: 'close' }, { 'aria-label': 'Close' }));
  const live = h('div', { className: 'announce' }, [], {}, { role: 'status' });
  const client = h('main', { className: 'client' }, [live]);
  const app = h('div', { className: 'app' }, [title, client]);
  const controls = new Map([[form.name, { name: form.name, kind: 'form', d: form, el: app, box: client }]]);

  for (const d of page.controls) {
    const parent = controls.get(d.parent);
    const c = { name: d.name, kind: d.kind, d, ...kinds[d.kind].make(d, parent) };
    c.el.dataset.name = d.name;
    if (c.tab) c.tab.dataset.name = d.name;
    place(c.el, d, parent.d.width);
    parent.box.append(c.el);
    parent.pages?.push(c);
    controls.set(d.name, c);
  }
  wireReturnKeys(controls);
  root.prepend(app);
  return { form, controls, live, reachable: (name) => name === form.name || reachable(controls.get(name)?.el) };
}
