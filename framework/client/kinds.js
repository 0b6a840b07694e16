// Every control kind the page description names, in one object each: how it is drawn
// (`make`), how the server's properties are applied to it (`set`; `drawn` names those read
// only when it is drawn), the events the runtime may send for it (`events`, to the endpoint
// `endpoint`, the page's own unless it says otherwise) and the browser state it hands to the
// server (`state`: 'text' for what is typed, 'page' for the tab the user picked, null for
// none). `presses`: a control the user presses; `spoken`: its new caption is a result to hear.
import { h } from './dom.js';

// Shows one sheet of a tab panel; returns whether the shown page changed.
export function showPage(panel, name) {
  let changed = false;
  for (const sheet of panel.pages) {
    const on = sheet.name === name;
    changed ||= on && sheet.el.hidden;
    sheet.el.hidden = !on;
    sheet.tab.setAttribute('aria-selected', on);
  }
  return changed;
}

const visible = (c, v) => { c.el.hidden = !v; };
const caption = (c, v) => { (c.text || c.el).textContent = v; };

export const kinds = {
  tabpanel: {
    events: [],
    state: 'page',
    drawn: ['align'],
    make() {
      const bar = h('div', { className: 'tabbar' }, [], {}, { role: 'tablist' });
      const box = h('div', { className: 'pages' });
      return { el: h('div', { className: 'tabpanel' }, [bar, box]), bar, box, pages: [] };
    },
    set: {
      activePage(c, v) {
        // A page the server switches to starts at its top, under the title and tab bars.
        if (showPage(c, v)) scrollTo(0, 0);
      },
    },
  },
  tabsheet: {
    events: [],
    state: null,
    drawn: ['align'],
    // The sheet is the tab panel; inside it a form, for the sake of password managers.
    make(d, parent) {
      const tab = h('button', { type: 'button', className: 'tab', hidden: true, id: `tab-${d.name}` }, [],
        { action: 'tab' }, { role: 'tab', 'aria-controls': `page-${d.name}` });
      const box = h('form', { noValidate: true });
      const el = h('div', { className: 'sheet', tabIndex: -1, hidden: true, id: `page-${d.name}` }, [box], {},
        { role: 'tabpanel', 'aria-labelledby': tab.id });
      parent.bar.append(tab);
      return { el, box, tab };
    },
    set: {
      caption: (c, v) => { c.tab.textContent = v; },
      tabVisible: (c, v) => { c.tab.hidden = !v; },
      enabled(c, v) {
        c.tab.disabled = !v;
        c.el.inert = !v;
      },
    },
  },
  edit: {
    events: ['enter'],
    state: 'text',
    // Its tab order is the order the page draws its fields in.
    drawn: ['tabOrder'],
    // A field with a handler for its entry is one the server clears when the user enters it.
    clearsOnEntry: (c) => !!c.d.events?.includes('enter'),
    make(d) {
      const input = h('input', { type: 'text', autocomplete: 'off', spellcheck: false });
      // Job numbers and e-mail addresses: a phone's keyboard must not "correct" them.
      input.setAttribute('autocapitalize', 'off');
      input.setAttribute('autocorrect', 'off');
      const name = d.props.emptyText || d.props.text;
      if (name) input.setAttribute('aria-label', name);
      return { el: input, input };
    },
    set: {
      text(c, v) {
        if (c.input.value !== v) c.input.value = v;
      },
      emptyText: (c, v) => { c.input.placeholder = v; },
      password(c, v) {
        c.input.type = v ? 'password' : 'text';
        c.input.autocomplete = v ? 'current-password' : 'off';
      },
      visible,
    },
  },
  button: {
    events: ['click'],
    state: null,
    drawn: [],
    presses: true,
    spoken: true,
    make: (d) => ({ el: h('button', { type: 'button', className: 'btn', id: `c-${d.name}` }) }),
    set: { caption, visible },
  },
  label: {
    events: [],
    state: null,
    // It never grows: the style gives it its size.
    drawn: ['autoSize'],
    spoken: true,
    make() {
      const text = h('span');
      return { el: h('div', { className: 'label' }, [text]), text };
    },
    set: { caption },
  },
  camera: {
    events: ['fs_camera_getimage', 'fs_camera_start', 'fs_camera_stop', 'fs_camera_error', 'fs_camera_resize'],
    state: null,
    drawn: ['cameraDefault', 'getImageOnClick', 'align'],
    // A frame is far larger than an event: it goes where the server takes such bodies.
    endpoint: 'camera',
    // Its accessible name is its visible text: the hint, or the note when there is no camera.
    make(d) {
      // A live preview, not a film: no picture-in-picture button over it.
      const video = h('video', { muted: true, autoplay: true, playsInline: true, disablePictureInPicture: true });
      // iOS honours autoplay without sound only when the attribute itself is there.
      video.setAttribute('muted', '');
      const note = h('div', { className: 'camera-note', hidden: true }, [
        h('p', { textContent: 'Camera not available' }),
        h('button', { type: 'button', className: 'btn', textContent: 'Try again' }, [], { action: 'reopen' }),
      ]);
      const el = h('div', { className: 'camera' }, [video, note]);
      if (d.props.getImageOnClick) {
        el.dataset.action = 'capture';
        el.tabIndex = 0;
        el.setAttribute('role', 'button');
        el.append(h('p', { className: 'camera-hint', textContent: 'Tap the picture to take a photo' }));
      }
      return { el, video, note };
    },
    set: {},
  },
};
