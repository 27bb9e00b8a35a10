// What the page draws: the effect's response at a frozen sweep position (from
// the core's impulse response), its notches, and a scrolling spectrogram.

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

// Frequencies of the response's notches: local minima at least 6 dB below both
// neighbouring maxima, above 10 Hz.
export function notches(db, sampleRate) {
  const hzPerBin = sampleRate / (2 * (db.length - 1));
  const found = [];
  for (let k = 2; k < db.length - 2; k++) {
    if (!(db[k] < db[k - 1] && db[k] <= db[k + 1]) || k * hzPerBin < 10) continue;
    let left = db[k], right = db[k];
    for (let j = k - 1; j >= 0 && db[j] >= left; j--) left = db[j];
    for (let j = k + 1; j < db.length && db[j] >= right; j++) right = db[j];
    if (Math.min(left, right) - db[k] >= 6) found.push(k * hzPerBin);
  }
  return found;
}

const minHz = 20;
const xOfHz = (hz, width, nyquist) => (Math.log(hz / minHz) / Math.log(nyquist / minHz)) * width;

export function drawResponse(canvas, db, sampleRate, marks) {
  const g = canvas.getContext("2d");
  const { width, height } = canvas;
  const nyquist = sampleRate / 2;
  const top = 24, bottom = -48; // dB shown
  const yOfDb = (v) => ((top - Math.max(bottom, Math.min(top, v))) / (top - bottom)) * height;
  g.fillStyle = "#10141c";
  g.fillRect(0, 0, width, height);
  g.strokeStyle = "#2c3444";
  g.fillStyle = "#8a94a8";
  g.font = "11px sans-serif";
  g.lineWidth = 1;
  for (const hz of [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
    if (hz >= nyquist) continue;
    const x = xOfHz(hz, width, nyquist);
    g.beginPath();
    g.moveTo(x, 0);
    g.lineTo(x, height);
    g.stroke();
    g.fillText(hz >= 1000 ? `${hz / 1000}k` : `${hz}`, x + 2, height - 4);
  }
  for (let v = top; v >= bottom; v -= 12) {
    const y = yOfDb(v);
    g.beginPath();
    g.moveTo(0, y);
    g.lineTo(width, y);
    g.stroke();
    g.fillText(`${v} dB`, 2, y + 12);
  }
  const hzPerBin = sampleRate / (2 * (db.length - 1));
  g.strokeStyle = "#ffb347";
  g.lineWidth = 2;
  g.beginPath();
  for (let x = 0; x < width; x++) {
    const hz = minHz * Math.pow(nyquist / minHz, x / width);
    const bin = hz / hzPerBin;
    const k = Math.floor(bin), t = bin - k;
    const v = k + 1 < db.length ? db[k] * (1 - t) + db[k + 1] * t : db[db.length - 1];
    if (x === 0) g.moveTo(x, yOfDb(v));
    else g.lineTo(x, yOfDb(v));
  }
  g.stroke();
  g.strokeStyle = "#5ec8ff";
  g.setLineDash([4, 4]);
  g.lineWidth = 1;
  for (const hz of marks) {
    const x = xOfHz(hz, width, nyquist);
    g.beginPath();
    g.moveTo(x, 0);
    g.lineTo(x, height);
    g.stroke();
  }
  g.setLineDash([]);
}

// A spectrogram that scrolls two pixels to the left per call: the analyser's
// spectrum on a logarithmic frequency axis, low at the bottom.
export class Spectrogram {
  constructor(canvas) {
    this.canvas = canvas;
    this.g = canvas.getContext("2d");
    this.column = this.g.createImageData(2, canvas.height);
    this.clear();
  }

  clear() {
    this.g.fillStyle = "#000";
    this.g.fillRect(0, 0, this.canvas.width, this.canvas.height);
  }

  push(analyser, bins) {
    const { canvas, g, column } = this;
    const { width, height } = canvas;
    analyser.getFloatFrequencyData(bins);
    g.drawImage(canvas, 2, 0, width - 2, height, 0, 0, width - 2, height);
    const nyquist = analyser.context.sampleRate / 2;
    const hzPerBin = nyquist / bins.length;
    for (let y = 0; y < height; y++) {
      const hz = minHz * Math.pow(nyquist / minHz, (height - 1 - y) / (height - 1));
      const v = bins[Math.min(bins.length - 1, Math.round(hz / hzPerBin))];
      const t = Math.max(0, Math.min(1, (v + 110) / 90));
      // Black through purple and orange to pale yellow.
      const r = 255 * Math.min(1, t * 1.5);
      const gr = 255 * Math.max(0, Math.min(1, t * 1.7 - 0.6));
      const b = 255 * Math.max(0, Math.min(1, Math.sin(Math.PI * Math.min(1, t * 1.4)) * 0.55 + (t > 0.85 ? (t - 0.85) * 4 : 0)));
      for (let x = 0; x < 2; x++) {
        const at = (y * 2 + x) * 4;
        column.data[at] = r;
        column.data[at + 1] = gr;
        column.data[at + 2] = b;
        column.data[at + 3] = 255;
      }
    }
    g.putImageData(column, width - 2, 0);
  }
}
