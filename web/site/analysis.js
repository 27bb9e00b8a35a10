// What the page draws: the effect's response at a frozen sweep position (from
// the core's impulse response), its notches, and a spectrogram of the output
// that moves with audio time, with its axes and a legend of its levels.
import { fitCanvas, plotFont, colours } from "./canvas.js";
import { figures } from "./format.js";

// In-place radix-2 FFT of re/im (length a power of two).
export function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const half = size >> 1;
    const step = (-2 * Math.PI) / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < half; k++) {
        const c = Math.cos(step * k), s = Math.sin(step * k);
        const a = start + k, b = a + half;
        const tr = re[b] * c - im[b] * s, ti = re[b] * s + im[b] * c;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

// Magnitude in dB of an impulse response, bins 0..n/2.
export function responseDb(impulse) {
  const n = impulse.length;
  const re = Float64Array.from(impulse), im = new Float64Array(n);
  fft(re, im);
  const db = new Float64Array(n / 2 + 1);
  for (let k = 0; k <= n / 2; k++) db[k] = 10 * Math.log10(re[k] * re[k] + im[k] * im[k] + 1e-30);
  return db;
}

// The lowest frequency on the pictures' axes.
export const minHz = 20;

// Frequencies of the response's notches on the axis: local minima at least 6 dB
// below both neighbouring maxima, from 20 Hz up.
export function notches(db, sampleRate) {
  const hzPerBin = sampleRate / (2 * (db.length - 1));
  const found = [];
  for (let k = 2; k < db.length - 2; k++) {
    if (!(db[k] < db[k - 1] && db[k] <= db[k + 1]) || k * hzPerBin < minHz) continue;
    let left = db[k], right = db[k];
    for (let j = k - 1; j >= 0 && db[j] >= left; j--) left = db[j];
    for (let j = k + 1; j < db.length && db[j] >= right; j++) right = db[j];
    if (Math.min(left, right) - db[k] >= 6) found.push(k * hzPerBin);
  }
  return found;
}

// The highest value of a response and its frequency.
export function peakOf(db, sampleRate) {
  let best = 0;
  for (let k = 1; k < db.length; k++) if (db[k] > db[best]) best = k;
  return { db: db[best], hz: (best * sampleRate) / (2 * (db.length - 1)) };
}

const hzLabel = (hz) => (hz >= 1000 ? `${hz / 1000}k` : `${hz}`);
const gridHz = [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000];

// Where a frequency lies along a logarithmic axis of `length` pixels from 20 Hz to Nyquist.
const alongHz = (hz, length, nyquist) => (Math.log(hz / minHz) / Math.log(nyquist / minHz)) * length;

// The curves (dB by bin, first one solid, a second dashed), its grid, and the notches.
export function drawResponse(canvas, curves, sampleRate, marks) {
  const { g, width, height } = fitCanvas(canvas);
  const nyquist = sampleRate / 2;
  const top = 24, bottom = -48; // dB shown
  const left = 44, base = height - 18, span = width - left;
  const yOfDb = (v) => ((top - Math.max(bottom, Math.min(top, v))) / (top - bottom)) * base;
  const xOfHz = (hz) => left + alongHz(hz, span, nyquist);
  g.fillStyle = colours.back;
  g.fillRect(0, 0, width, height);
  g.strokeStyle = colours.grid;
  g.fillStyle = colours.label;
  g.font = plotFont;
  g.lineWidth = 1;
  g.textAlign = "center";
  let lastLabel = -Infinity;
  for (const hz of gridHz) {
    if (hz >= nyquist) continue;
    const x = xOfHz(hz);
    g.beginPath();
    g.moveTo(x, 0);
    g.lineTo(x, base);
    g.stroke();
    const at = Math.min(x, width - 12);
    if (at - lastLabel < 30) continue; // no label over its neighbour's on a narrow plot
    g.fillText(hzLabel(hz), at, height - 4);
    lastLabel = at;
  }
  g.textAlign = "right";
  for (let v = top; v >= bottom; v -= 12) {
    const y = yOfDb(v);
    g.beginPath();
    g.moveTo(left, y);
    g.lineTo(width, y);
    g.stroke();
    g.fillText(`${v} dB`, left - 4, Math.max(10, y + 4));
  }
  g.textAlign = "left";
  g.fillText("Hz", 4, height - 4);
  curves.forEach((db, i) => {
    const hzPerBin = sampleRate / (2 * (db.length - 1));
    g.strokeStyle = i === 0 ? colours.curve : colours.second;
    g.lineWidth = i === 0 ? 2 : 1.5;
    g.setLineDash(i === 0 ? [] : [6, 3]);
    g.beginPath();
    for (let x = 0; x <= span; x++) {
      const bin = (minHz * Math.pow(nyquist / minHz, x / span)) / hzPerBin;
      const k = Math.floor(bin), t = bin - k;
      const v = k + 1 < db.length ? db[k] * (1 - t) + db[k + 1] * t : db[db.length - 1];
      if (x === 0) g.moveTo(left + x, yOfDb(v));
      else g.lineTo(left + x, yOfDb(v));
    }
    g.stroke();
  });
  g.strokeStyle = colours.mark;
  g.setLineDash([2, 4]);
  g.lineWidth = 1;
  for (const hz of marks) {
    const x = xOfHz(hz);
    g.beginPath();
    g.moveTo(x, 0);
    g.lineTo(x, base);
    g.stroke();
  }
  g.setLineDash([]);
}

// The spectrogram's colours: black through purple and orange to pale yellow, for t in 0..1.
function heat(t) {
  const r = 255 * Math.min(1, t * 1.5);
  const gr = 255 * Math.max(0, Math.min(1, t * 1.7 - 0.6));
  const b = 255 * Math.max(0, Math.min(1, Math.sin(Math.PI * Math.min(1, t * 1.4)) * 0.55 + (t > 0.85 ? (t - 0.85) * 4 : 0)));
  return [r, gr, b];
}

// A spectrogram on a logarithmic frequency axis, low at the bottom, newest on
// the right, moving a fixed number of pixels per second of audio played, however
// often the display refreshes. The image lives in a canvas of its own, in device
// pixels; the visible canvas is that image framed by its axes and legend.
export class Spectrogram {
  constructor(canvas, { pixelsPerSecond = 40, floorDb = -110, topDb = -20 } = {}) {
    this.canvas = canvas;
    this.image = document.createElement("canvas");
    this.pixelsPerSecond = pixelsPerSecond;
    this.floorDb = floorDb;
    this.topDb = topDb;
    this.lastColumn = null; // the audio time, in device columns, of the newest column drawn
    this.layout();
  }

  layout() {
    const { width, height, ratio } = fitCanvas(this.canvas);
    this.frame = { left: 44, right: width - 62, top: 6, bottom: height - 20, width, height, ratio };
    const w = Math.max(1, Math.round((this.frame.right - this.frame.left) * ratio));
    const h = Math.max(1, Math.round((this.frame.bottom - this.frame.top) * ratio));
    if (this.image.width !== w || this.image.height !== h) {
      this.image.width = w;
      this.image.height = h;
      const g = this.image.getContext("2d");
      g.fillStyle = "#000";
      g.fillRect(0, 0, w, h);
      this.column = g.createImageData(1, h);
    }
    this.draw();
  }

  // Forgets the past, as when another sound starts.
  clear(sampleRate) {
    this.sampleRate = sampleRate;
    this.lastColumn = null;
    const g = this.image.getContext("2d");
    g.fillStyle = "#000";
    g.fillRect(0, 0, this.image.width, this.image.height);
    this.draw();
  }

  // Moves the picture on to audio time `seconds`, the new columns showing the analyser's spectrum.
  push(analyser, bins, seconds) {
    const { image } = this;
    const now = Math.floor(seconds * this.pixelsPerSecond * this.frame.ratio);
    if (this.lastColumn === null || now < this.lastColumn) this.lastColumn = now;
    const columns = Math.min(image.width, now - this.lastColumn);
    if (columns <= 0) return;
    this.lastColumn = now;
    this.sampleRate = analyser.context.sampleRate;
    analyser.getFloatFrequencyData(bins);
    const g = image.getContext("2d");
    g.drawImage(image, columns, 0, image.width - columns, image.height, 0, 0, image.width - columns, image.height);
    this.fillColumn(bins);
    for (let x = image.width - columns; x < image.width; x++) g.putImageData(this.column, x, 0);
    this.draw();
  }

  fillColumn(bins) {
    const { column } = this;
    const h = column.height, nyquist = this.sampleRate / 2, hzPerBin = nyquist / bins.length;
    for (let y = 0; y < h; y++) {
      const hz = minHz * Math.pow(nyquist / minHz, (h - 1 - y) / (h - 1));
      const v = bins[Math.min(bins.length - 1, Math.round(hz / hzPerBin))];
      const [r, gr, b] = heat(Math.max(0, Math.min(1, (v - this.floorDb) / (this.topDb - this.floorDb))));
      column.data.set([r, gr, b, 255], y * 4);
    }
  }

  // The image, its frequency and time axes, and the legend of levels.
  draw() {
    const { g, width, height } = fitCanvas(this.canvas);
    const f = this.frame;
    const nyquist = (this.sampleRate ?? 44100) / 2;
    g.fillStyle = colours.back;
    g.fillRect(0, 0, width, height);
    g.drawImage(this.image, f.left, f.top, f.right - f.left, f.bottom - f.top);
    g.font = plotFont;
    g.fillStyle = colours.label;
    g.strokeStyle = colours.grid;
    g.textAlign = "right";
    const plotHeight = f.bottom - f.top;
    for (const hz of gridHz) {
      if (hz >= nyquist) continue;
      const y = f.bottom - alongHz(hz, plotHeight, nyquist);
      g.fillText(hzLabel(hz), f.left - 6, y + 4);
      g.beginPath();
      g.moveTo(f.left - 3, y);
      g.lineTo(f.left, y);
      g.stroke();
    }
    g.textAlign = "left";
    g.fillText("Hz", 4, height - 5);
    // Time: seconds before now, at whole steps that leave room for their labels.
    const seconds = (f.right - f.left) / this.pixelsPerSecond;
    const step = [1, 2, 5, 10, 20, 30, 60].find((s) => (s * (f.right - f.left)) / seconds >= 60) ?? 60;
    g.textAlign = "center";
    for (let s = 0; s <= seconds; s += step) {
      const x = f.right - s * this.pixelsPerSecond;
      g.fillText(s === 0 ? "now" : `\u2212${s} s`, Math.max(f.left + 12, Math.min(x, f.right - 10)), height - 5);
    }
    // Legend: the colours from the floor to the top, in dB.
    const barX = f.right + 10, barW = 10;
    for (let y = f.top; y < f.bottom; y++) {
      const [r, gr, b] = heat(1 - (y - f.top) / plotHeight);
      g.fillStyle = `rgb(${r | 0},${gr | 0},${b | 0})`;
      g.fillRect(barX, y, barW, 1);
    }
    g.fillStyle = colours.label;
    g.textAlign = "left";
    for (const db of [this.topDb, (this.topDb + this.floorDb) / 2, this.floorDb]) {
      const y = f.top + ((this.topDb - db) / (this.topDb - this.floorDb)) * plotHeight;
      g.fillText(`${figures(db)}`, barX + barW + 4, Math.max(f.top + 10, Math.min(y + 4, f.bottom)));
    }
    g.fillText("dB", barX + barW + 4, height - 5);
  }
}
