// The browser test's signals and its way to phaser-render: test inputs, files
// of the types the page decodes, renders by phaser-render, and a bit-for-bit
// comparison of two renders.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

// A test signal: noise, a rising sine, samples beyond full scale and not numbers,
// then silence long enough for the memories to fall into subnormal values. Its
// length is no multiple of a render quantum nor of phaser-render's passes.
export function testSignal(channels, rate, seconds = 0.8) {
  const sound = Math.round(rate * seconds), length = sound + Math.round(rate * 0.5) + 37;
  let seed = 12345 + channels;
  const noise = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 2 ** 31 - 1;
  };
  return Array.from({ length: channels }, (_, c) => {
    const x = new Float32Array(length);
    for (let i = 0; i < sound; i++) {
      const t = i / rate;
      x[i] = 0.3 * noise() + 0.4 * Math.sin(2 * Math.PI * (100 + 3000 * t) * t * (1 + 0.01 * c));
    }
    x[100] = 1.5;
    x[101] = -3;
    x[200 + c] = NaN;
    x[300] = Infinity;
    x[301] = -Infinity;
    x[400] = 1;
    x[401] = -1;
    return x;
  });
}

// A sine of `amplitude` (full scale 1) at `hz`, `seconds` long, in every channel.
export function sine(channels, rate, hz, amplitude, seconds) {
  const x = Float32Array.from({ length: Math.round(rate * seconds) }, (_, i) => amplitude * Math.sin((2 * Math.PI * hz * i) / rate));
  return Array.from({ length: channels }, () => x);
}

// A 16-bit PCM WAV file of the channels, rounded to the nearest step and
// saturated at full scale, with both extremes (-32768 and 32767) in it.
export function pcm16Wav(channels, rate) {
  const n = channels.length, frames = channels[0].length;
  const bytes = Buffer.alloc(44 + frames * n * 2);
  bytes.write("RIFF", 0);
  bytes.writeUInt32LE(36 + frames * n * 2, 4);
  bytes.write("WAVEfmt ", 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(n, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * n * 2, 28);
  bytes.writeUInt16LE(n * 2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36);
  bytes.writeUInt32LE(frames * n * 2, 40);
  for (let f = 0; f < frames; f++)
    for (let c = 0; c < n; c++) {
      const v = channels[c][f];
      const s = f === 0 ? -32768 : f === 1 ? 32767 : Math.max(-32768, Math.min(32767, Math.round((Number.isFinite(v) ? v : 0) * 32768)));
      bytes.writeInt16LE(s, 44 + (f * n + c) * 2);
    }
  return bytes;
}

export const optionOf = (symbol) => `--${symbol.replace(/_/g, "-")}`;

// phaser-render's float output for an input file (or channels, written as a
// float WAV), with the settings and gain given.
export function renderFile(render, input, output, params = {}, gain = 0) {
  const options = Object.entries(params).flatMap(([symbol, value]) => [optionOf(symbol), String(value)]);
  if (gain !== 0) options.push("--gain", String(gain));
  execFileSync(render, [input, output, "--format", "float", "--quiet", ...options], { stdio: ["ignore", "ignore", "pipe"] });
  return fs.readFileSync(output);
}

// Where two renders first differ, bit for bit, and how many samples do.
export function difference(page, native, other = "phaser-render") {
  if (page.length !== native.length) return `${page.length} channels from the page, ${native.length} from ${other}`;
  for (let c = 0; c < native.length; c++) {
    const a = new Uint32Array(page[c].buffer, page[c].byteOffset, page[c].length);
    const b = new Uint32Array(native[c].buffer, native[c].byteOffset, native[c].length);
    if (a.length !== b.length) return `channel ${c}: ${a.length} frames from the page, ${b.length} from ${other}`;
    let first = -1, count = 0;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) { if (first < 0) first = i; count++; }
    if (first >= 0)
      return `channel ${c}: ${count} of ${a.length} samples differ, first at frame ${first}: ` +
        `page ${page[c][first]} (0x${a[first].toString(16)}), ${other} ${native[c][first]} (0x${b[first].toString(16)})`;
  }
  return null;
}

// Float samples as bit patterns and back, to cross into the page unchanged.
export const toBits = (channels) => channels.map((x) => Array.from(new Uint32Array(x.buffer, x.byteOffset, x.length)));
export const fromBits = (bits) => bits.map((b) => new Float32Array(Uint32Array.from(b).buffer));

export function scratch(work, name) {
  const dir = fs.mkdtempSync(path.join(work, `${name}-`));
  return (file) => path.join(dir, file);
}
