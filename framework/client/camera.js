// A live camera view: opens a stream into its <video>, captures a frame on tap, and reports
// start, stop, resize and error to the server under the view's own notice names.

// How long a muted track may stay muted once the page is shown again before it counts as
// gone: a phone unmutes a camera it only paused within a moment.
const muteGrace = 3000;

// A frame is sent as JPEG: a phone's full-size PNG would be megabytes per tap.
const frameType = 'image/jpeg';
const frameQuality = 0.85;

export class CameraView {
  #opening = Promise.resolve();
  #stream = null;
  #size = '';
  #wanted = null;  // what the last open asked for
  #device = null;  // the camera the last stream came from, asked for again on a reopen
  #lost = false;  // the stream ended by itself, e.g. while the phone showed another app
  #checking = null;  // a check under way: a tap and the page coming back share it

  // `notify(event, params, strategy)` sends one notice of this view (strategy: see RequestQueue).
  constructor(c, notify) {
    this.video = c.video;
    this.note = c.note;
    this.el = c.el;
    this.notify = notify;
    this.capturing = c.el.dataset.action === 'capture';
    this.video.addEventListener('resize', () => this.#resized());
    document.addEventListener('visibilitychange', () => document.hidden || this.check());
  }

  // When the view is first drawn: the camera its settings ask for, as a preference only.
  first(cameraDefault) {
    const facingMode = { ideal: cameraDefault === 'front' ? 'user' : 'environment' };
    this.#open({ facingMode });
  }

  // The server's Start: any camera, in place of the current stream.
  start() {
    this.#device = null;
    this.#open(true);
  }

  // Reopens the camera when its stream is gone: a phone may end the tracks of a page in the
  // background without an "ended" event, and leave the last frame frozen in the view.
  check() {
    this.#checking ??= this.#checkNow().finally(() => { this.#checking = null; });
    return this.#checking;
  }

  async #checkNow() {
    if (this.#wanted === null) return;
    await this.#opening;
    const tracks = this.#stream?.getVideoTracks() ?? [];
    if (this.#stream && !tracks.some((t) => t.readyState === 'ended')) {
      if (!tracks.some((t) => t.muted) || (await this.#unmuted(tracks))) return;
    } else if (!this.#stream && !this.#lost) {
      return;
    }
    this.#reopen();
  }

  // Whether muted tracks come back within the grace (a stream replaced meanwhile counts as back).
  #unmuted(tracks) {
    const stream = this.#stream;
    return new Promise((resolve) => {
      const back = () => {
        if (!tracks.some((t) => t.muted) || this.#stream !== stream) done(true);
      };
      const done = (ok) => {
        clearTimeout(timer);
        for (const t of tracks) t.removeEventListener('unmute', back);
        resolve(ok);
      };
      const timer = setTimeout(() => done(false), muteGrace);
      for (const t of tracks) t.addEventListener('unmute', back);
    });
  }

  // The same camera as before, when it can still be had.
  #reopen() {
    if (!this.#device) return this.#open(this.#wanted);
    const wanted = this.#wanted === true ? {} : this.#wanted;
    this.#open({ ...wanted, deviceId: { ideal: this.#device } });
  }

  // Opens one at a time, so a Start during the first request waits for it and then replaces it.
  #open(video) {
    this.#wanted = video;
    this.#lost = false;
    this.#opening = this.#opening.then(() => this.#replace(video));
  }

  async #replace(video) {
    // Phones often cannot open a second camera while one is held, so the old one goes first.
    this.stop();
    if (!navigator.mediaDevices?.getUserMedia) return this.#failed('NotSupportedError', 'No camera access here');
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ video, audio: false });
    } catch (e) {
      return this.#failed(e.name, e.message);
    }
    this.#stream = stream;
    this.#device = stream.getVideoTracks()[0]?.getSettings().deviceId || null;
    // Each new stream tells its size, even one the same as the last.
    this.#size = '';
    for (const track of stream.getTracks()) track.addEventListener('ended', () => this.#ended(stream));
    this.video.srcObject = stream;
    try {
      await this.video.play();
    } catch (e) {
      // A newer stream took its place before it began playing.
      if (this.#stream !== stream) return;
      return this.#failed(e.name, e.message);
    }
    this.#shows(true);
    this.notify('fs_camera_start');
  }

  stop() {
    const stream = this.#stream;
    if (!stream) return;
    this.#stream = null;
    for (const track of stream.getTracks()) track.stop();
    this.video.srcObject = null;
    this.notify('fs_camera_stop');
  }

  #ended(stream) {
    if (this.#stream !== stream) return;
    this.stop();
    this.#lost = true;
    if (!document.hidden) this.check();
  }

  #failed(name, message) {
    this.stop();
    this.#lost = true;
    this.#shows(false);
    this.notify('fs_camera_error', { name, message });
  }

  // A live view is a button that takes a photo; a dead one says so and offers to try again.
  #shows(live) {
    this.note.hidden = live;
    if (!this.capturing) return;
    if (live) {
      this.el.dataset.action = 'capture';
      this.el.tabIndex = 0;
      this.el.setAttribute('role', 'button');
    } else {
      delete this.el.dataset.action;
      this.el.removeAttribute('tabindex');
      this.el.removeAttribute('role');
    }
  }

  #resized() {
    const { videoWidth: width, videoHeight: height } = this.video;
    const size = `${width}x${height}`;
    if (!width || size === this.#size) return;
    this.#size = size;
    // A newer size makes a waiting resize notice pointless.
    this.notify('fs_camera_resize', { width, height }, 'last');
  }

  // The note's Try again: the camera asked for afresh.
  retry() {
    this.#reopen();
  }

  // A tap on the live picture: the current frame as a data URL. A stream that has gone is
  // reopened instead, and nothing pretends a photo was taken.
  capture() {
    const { video } = this;
    const track = this.#stream?.getVideoTracks()[0];
    if (!track || track.readyState !== 'live' || track.muted || !video.videoWidth) {
      this.check();
      return;
    }
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d').drawImage(video, 0, 0);
    this.notify('fs_camera_getimage', { content: canvas.toDataURL(frameType, frameQuality) });
    this.el.classList.remove('flash');
    // Restarts the flash animation on every tap.
    void this.el.offsetWidth;
    this.el.classList.add('flash');
  }
}
