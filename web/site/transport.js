// The material's waveform with the play position: a click (or the arrow keys,
// Home and End) moves the position there.
import { fitCanvas, colours } from "./canvas.js";
import { clock } from "./format.js";

export class Waveform {
  // `seek(seconds)` is called with the position asked for.
  constructor(canvas, seek) {
    this.canvas = canvas;
    this.seek = seek;
    this.material = null;
    this.envelope = null; // { width, lows, highs }: per CSS pixel, over all channels
    this.position = 0;
    canvas.addEventListener("click", (e) => {
      if (!this.material) return;
      const box = canvas.getBoundingClientRect();
      this.seek(Math.max(0, Math.min(1, (e.clientX - box.left) / box.width)) * this.seconds());
    });
    canvas.addEventListener("keydown", (e) => {
      if (!this.material) return;
      const step = Math.max(1, this.seconds() / 20);
      const to = { ArrowLeft: this.position - step, ArrowDown: this.position - step, ArrowRight: this.position + step,
                   ArrowUp: this.position + step, Home: 0, End: this.seconds() }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      this.seek(Math.max(0, Math.min(this.seconds(), to)));
    });
  }

  seconds() {
    return this.material ? this.material.channels[0].length / this.material.sampleRate : 0;
  }

  setMaterial(material) {
    this.material = material;
    this.envelope = null;
    this.canvas.setAttribute("aria-valuemax", String(Math.round(this.seconds() * 10) / 10));
    this.draw(0);
  }

  // Lowest and highest sample under each pixel column, computed once per width.
  envelopeFor(width) {
    if (this.envelope?.width === width) return this.envelope;
    const { channels } = this.material;
    const length = channels[0].length;
    const lows = new Float32Array(width), highs = new Float32Array(width);
    for (let x = 0; x < width; x++) {
      const from = Math.floor((x * length) / width), to = Math.max(from + 1, Math.floor(((x + 1) * length) / width));
      let low = 0, high = 0;
      for (const c of channels)
        for (let i = from; i < to && i < length; i++) {
          const v = c[i];
          if (v < low) low = v;
          else if (v > high) high = v;
        }
      lows[x] = low;
      highs[x] = high;
    }
    return (this.envelope = { width, lows, highs });
  }

  draw(position) {
    this.position = position;
    const { g, width, height } = fitCanvas(this.canvas);
    g.fillStyle = colours.back;
    g.fillRect(0, 0, width, height);
    if (!this.material) return;
    const { lows, highs } = this.envelopeFor(width);
    const middle = height / 2, half = height / 2 - 2;
    g.fillStyle = colours.wave;
    for (let x = 0; x < width; x++) {
      const top = middle - Math.min(1, highs[x]) * half, bottom = middle - Math.max(-1, lows[x]) * half;
      g.fillRect(x, top, 1, Math.max(1, bottom - top));
    }
    const x = (position / (this.seconds() || 1)) * width;
    g.fillStyle = colours.playhead;
    g.fillRect(Math.min(width - 2, x), 0, 2, height);
    this.canvas.setAttribute("aria-valuenow", String(Math.round(position * 10) / 10));
    this.canvas.setAttribute("aria-valuetext", `${clock(position)} of ${clock(this.seconds())}`);
  }
}
