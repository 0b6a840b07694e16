// What the page tells the user outside its controls: the connection bar and alert boxes.
import { h } from './dom.js';

export class Notice {
  #retry = null;
  #alerts = [];

  constructor(messages, root) {
    this.messages = messages;
    this.text = h('span');
    this.again = h('button', { type: 'button', textContent: 'Try again', hidden: true }, [], { action: 'retry' });
    this.bar = h('div', { className: 'status', hidden: true }, [this.text, this.again]);
    this.bar.setAttribute('role', 'status');
    this.message = h('p', { id: 'alert-text' });
    this.ok = h('button', { type: 'button', textContent: 'OK' }, [], { action: 'dismiss' });
    this.box = h('dialog', { className: 'alert' }, [this.message, this.ok]);
    this.box.setAttribute('role', 'alertdialog');
    this.box.setAttribute('aria-labelledby', this.message.id);
    this.box.addEventListener('close', () => this.#next());
    // Once the session is gone the box stays: Escape must not leave a page that cannot work.
    this.box.addEventListener('cancel', (e) => this.ok.dataset.action === 'restart' && e.preventDefault());
    root.append(this.bar, this.box);
  }

  // Shows a connection message (null hides it); with a retry button, settles when it is tapped.
  status(key, withRetry = false) {
    this.bar.hidden = !key;
    this.text.textContent = key ? this.messages[key] : '';
    this.again.hidden = !withRetry;
    this.bar.classList.toggle('busy', key === 'retrying');
    if (!withRetry) return undefined;
    return new Promise((resolve) => { this.#retry = resolve; });
  }

  // An answer is late: says the page is waiting, unless the bar already tells something.
  waiting() {
    if (this.bar.hidden) this.status('retrying');
  }

  // The "Try again" button was tapped.
  retry() {
    const resolve = this.#retry;
    this.#retry = null;
    resolve?.();
  }

  // An alert box; a second one waits until the first is dismissed.
  alert(text) {
    this.#alerts.push(String(text));
    if (!this.box.open) this.#next();
  }

  #next() {
    if (this.ok.dataset.action !== 'dismiss' || !this.#alerts.length) return;
    this.message.textContent = this.#alerts.shift();
    this.box.showModal();
    this.ok.focus();
  }

  // The server no longer knows this page: nothing on it can be sent, so offer a fresh one.
  ended() {
    this.status(null);
    this.#alerts = [];
    this.message.textContent = 'This session has ended. Start a new one to carry on.';
    this.ok.textContent = 'Start again';
    this.ok.dataset.action = 'restart';
    if (!this.box.open) this.box.showModal();
    this.ok.focus();
  }
}
