// A live camera view: opens a stream into its <video>, captures a frame on tap, and reports
// start, stop, resize and error to the server under the view's own notice names.

// A frame is sent as JPEG: a phone's full-size PNG would be megabytes per tap.
const frameType = 'image/jpeg';
const frameQuality = 0.85;

export class CameraView {
  #opening = Promise.resolve();
  #stream = null;
  #size = '';
  #wanted = null;  // what the last open asked for
  #lost = false;  // the stream ended by itself, e.g. while the phone showed another app

  // `notify(event, params)` sends one notice of this view.
  constructor(c, notify) {
    this.video = c.video;
    this.note = c.el.querySelector('.camera-note');
    this.el = c.el;
    this.notify = notify;
    this.video.addEventListener('resize', () => this.#resized());
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && this.#lost) this.#open(this.#wanted);
    });
  }

  // When the view is first drawn: the camera its settings ask for, as a preference only.
  first(cameraDefault) {
    const facingMode = { ideal: cameraDefault === 'front' ? 'user' : 'environment' };
    this.#open({ facingMode });
  }

  // The server's Start: any camera, in place of the current stream.
  start() {
    this.#open(true);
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
    // Each new stream tells its size, even one the same as the last.
    this.#size = '';
    for (const track of stream.getTracks()) track.addEventListener('ended', () => this.#ended(stream));
    this.note.hidden = true;
    this.video.srcObject = stream;
    try {
      await this.video.play();
    } catch (e) {
      // A newer stream took its place before it began playing.
      if (this.#stream !== stream) return;
      return this.#failed(e.name, e.message);
    }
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
  }

  #failed(name, message) {
    this.note.textContent = 'Camera not available';
    this.note.hidden = false;
    this.notify('fs_camera_error', { name, message });
  }

  #resized() {
    const { videoWidth: width, videoHeight: height } = this.video;
    const size = `${width}x${height}`;
    if (!width || size === this.#size) return;
    this.#size = size;
    this.notify('fs_camera_resize', { width, height });
  }

  // A tap on the live picture: the current frame as a data URL.
  capture() {
    const { video } = this;
    if (!this.#stream || !video.videoWidth) return;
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
