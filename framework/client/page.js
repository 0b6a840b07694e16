// Draws the page from its description: the form's title bar, then one element per control
// placed on the design canvas, horizontally in proportion so that 320 to 430 px wide all fit.

// A DOM element with properties, data- attributes and children, in one call.
export function h(tag, props = {}, kids = [], data = {}) {
  const node = Object.assign(document.createElement(tag), props);
  Object.assign(node.dataset, data);
  node.append(...kids);
  return node;
}

const pct = (part, whole) => `${(100 * part) / whole}%`;

function role(node, value) {
  node.setAttribute('role', value);
  return node;
}

// Each kind's elements; `box` is where its children go.
const makers = {
  tabpanel() {
    const bar = role(h('div', { className: 'tabbar' }), 'tablist');
    const box = h('div', { className: 'pages' });
    return { el: h('div', { className: 'tabpanel' }, [bar, box]), bar, box, pages: [] };
  },
  tabsheet(d, parent) {
    const el = role(h('form', { className: 'sheet', tabIndex: -1, hidden: true, noValidate: true }), 'tabpanel');
    const tab = role(h('button', { type: 'button', className: 'tab', hidden: true }, [], { action: 'tab' }), 'tab');
    parent.bar.append(tab);
    return { el, box: el, tab };
  },
  edit(d) {
    const input = h('input', { type: 'text', autocomplete: 'off', spellcheck: false });
    // Job numbers and e-mail addresses: a phone's keyboard must not "correct" them.
    input.setAttribute('autocapitalize', 'off');
    input.setAttribute('autocorrect', 'off');
    const name = d.props.emptyText || d.props.text;
    if (name) input.setAttribute('aria-label', name);
    return { el: input, input };
  },
  button: () => ({ el: h('button', { type: 'button', className: 'btn' }) }),
  label() {
    const text = h('span');
    return { el: role(h('div', { className: 'label' }, [text]), 'status'), text };
  },
  camera(d) {
    const video = h('video', { muted: true, autoplay: true, playsInline: true });
    // iOS honours autoplay without sound only when the attribute itself is there.
    video.setAttribute('muted', '');
    const el = h('div', { className: 'camera' }, [video, h('p', { className: 'camera-note', hidden: true })]);
    if (d.props.getImageOnClick) {
      el.dataset.action = 'capture';
      el.tabIndex = 0;
      role(el, 'button').setAttribute('aria-label', 'Camera: tap to take a photo');
      el.append(h('p', { className: 'camera-hint', textContent: 'Tap the picture to take a photo' }));
    }
    return { el, video };
  },
};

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

// Returns the view: controls by name, each { name, kind, d (its description), el, ... }.
export function drawPage(page, root) {
  const { form } = page;
  const title = h('header', { className: 'titlebar' }, [h('h1', { textContent: form.caption })]);
  if (form.closeButton) {
    const close = h('button', { type: 'button', className: 'close' }, [], { action: 'close' });
    close.setAttribute('aria-label', 'Close');
    title.append(close);
  }
  const client = h('main', { className: 'client' });
  const app = h('div', { className: 'app' }, [title, client]);
  const controls = new Map([[form.name, { name: form.name, kind: 'form', d: form, el: app, box: client }]]);

  for (const d of page.controls) {
    const parent = controls.get(d.parent);
    const c = { name: d.name, kind: d.kind, d, ...makers[d.kind](d, parent) };
    c.el.dataset.name = d.name;
    if (c.tab) c.tab.dataset.name = d.name;
    place(c.el, d, parent.d.width);
    parent.box.append(c.el);
    parent.pages?.push(c);
    controls.set(d.name, c);
  }
  root.prepend(app);
  return { form, controls };
}
