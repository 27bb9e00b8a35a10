// Exact decoding where the browser's own decoder is not exact. PCM WAV and AIFF
// are read here, each sample mapped to float as libsndfile maps it (an integer
// of n bits over 2^(n-1); float as it is), so that the page runs the phaser on
// the values phaser-render reads. A FLAC file's samples are restored from the
// browser's decoding, which divides positive integers by 2^(n-1) - 1 and
// negative ones by 2^(n-1), using the sample size in the file's header. No DOM;
// runs in node too.

const tag = (b, at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);

// Channels of `frames` frames, `width` bytes a sample, interleaved from `at`.
function samples(view, at, frames, count, width, read) {
  const channels = Array.from({ length: count }, () => new Float32Array(frames));
  for (let f = 0, p = at; f < frames; f++)
    for (let c = 0; c < count; c++, p += width) channels[c][f] = read(view, p);
  return channels;
}

function intReader(width, little, unsigned8) {
  const scale = 2 ** (8 * width - 1);
  switch (width) {
    case 1:
      return unsigned8 ? (v, p) => (v.getUint8(p) - 128) / 128 : (v, p) => v.getInt8(p) / 128;
    case 2:
      return (v, p) => v.getInt16(p, little) / scale;
    case 3:
      return little
        ? (v, p) => ((v.getInt8(p + 2) << 16) | v.getUint16(p, true)) / scale
        : (v, p) => ((v.getInt16(p, false) << 8) | v.getUint8(p + 2)) / scale;
    case 4: // a float holds 24 bits: the integer rounds to float first, as libsndfile converts it
      return (v, p) => Math.fround(v.getInt32(p, little)) / scale;
    default:
      return null;
  }
}

function floatReader(width, little) {
  if (width === 4) return (v, p) => v.getFloat32(p, little);
  if (width === 8) return (v, p) => v.getFloat64(p, little);
  return null;
}

// What a chunk list holds: { id: { at, size } } for the first of each id; a
// size running past the end is cut to what the file has.
function chunks(b, from, little) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const found = {};
  for (let at = from; at + 8 <= b.length; ) {
    const id = tag(b, at);
    let size = v.getUint32(at + 4, little);
    if (id === "data" && size === 0xffffffff) size = b.length - at - 8; // RF64, or written to a pipe
    size = Math.min(size, b.length - at - 8);
    found[id] ??= { at: at + 8, size };
    at += 8 + size + (size & 1);
  }
  return found;
}

function decodeWav(b) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const { "fmt ": fmt, data } = chunks(b, 12, true);
  if (!fmt || fmt.size < 16 || !data) return null;
  let code = v.getUint16(fmt.at, true);
  if (code === 0xfffe && fmt.size >= 26) code = v.getUint16(fmt.at + 24, true); // extensible: the subformat
  const count = v.getUint16(fmt.at + 2, true), sampleRate = v.getUint32(fmt.at + 4, true);
  const align = v.getUint16(fmt.at + 12, true);
  const width = count ? align / count : 0;
  if (!count || !Number.isInteger(width)) return null;
  const read = code === 1 ? intReader(width, true, true) : code === 3 ? floatReader(width, true) : null;
  if (!read) return null;
  const frames = Math.floor(data.size / align);
  return { sampleRate, channels: samples(v, data.at, frames, count, width, read) };
}

// An 80-bit extended float, as AIFF gives its rate.
function extended(v, at) {
  const exponent = (v.getUint16(at, false) & 0x7fff) - 16383;
  const mantissa = v.getUint32(at + 2, false) * 2 ** 32 + v.getUint32(at + 6, false);
  return mantissa * 2 ** (exponent - 63);
}

function decodeAiff(b) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const { COMM: comm, SSND: ssnd } = chunks(b, 12, false);
  if (!comm || comm.size < 18 || !ssnd || ssnd.size < 8) return null;
  const count = v.getUint16(comm.at, false), frames = v.getUint32(comm.at + 2, false);
  const bits = v.getUint16(comm.at + 6, false), sampleRate = Math.round(extended(v, comm.at + 8));
  const compression = tag(b, 8) === "AIFC" && comm.size >= 22 ? tag(b, comm.at + 18) : "NONE";
  const width = Math.ceil(bits / 8);
  const read = { NONE: intReader(width, false, false), twos: intReader(width, false, false),
                 sowt: intReader(width, true, false), fl32: floatReader(4, false), FL32: floatReader(4, false),
                 fl64: floatReader(8, false), FL64: floatReader(8, false) }[compression];
  if (!read || !count) return null;
  const size = /^fl|^FL/.test(compression) ? (compression.endsWith("32") ? 4 : 8) : width;
  const start = ssnd.at + 8 + v.getUint32(ssnd.at, false);
  const held = Math.floor(Math.max(0, ssnd.at + ssnd.size - start) / (size * count));
  return { sampleRate, channels: samples(v, start, Math.min(frames, held), count, size, read) };
}

// The channels and rate of a PCM or float WAV or AIFF file, decoded exactly;
// null for any other file (or an encoding such as ADPCM), for the browser to decode.
export function decodeExactly(bytes) {
  if (bytes.length < 12) return null;
  const riff = tag(bytes, 0), form = tag(bytes, 8);
  if ((riff === "RIFF" || riff === "RF64") && form === "WAVE") return decodeWav(bytes);
  if (riff === "FORM" && (form === "AIFF" || form === "AIFC")) return decodeAiff(bytes);
  return null;
}

// The exact sample values of an integer FLAC file of `bits` bits from the
// browser's decoding of it, in place. The browser gives integers of up to 16
// bits as 16-bit values, wider ones as 32-bit, and scales them as said above.
// Each restored sample is checked to give back the browser's float; if any does
// not, the decoder at hand works otherwise and the channels are left as they are.
// Returns whether it restored them.
export function restoreFlac(channels, bits) {
  if (!(bits >= 4 && bits <= 24)) return false;
  const container = bits <= 16 ? 16 : 32;
  const full = 2 ** (container - 1), step = 2 ** (container - bits), scale = 2 ** (bits - 1);
  const restored = [];
  for (const x of channels) {
    const out = new Float32Array(x.length);
    for (let i = 0; i < x.length; i++) {
      const f = x[i];
      const divisor = f > 0 ? full - 1 : full;
      const s = Math.round((f * divisor) / step);
      const integer = s * step;
      if (Math.fround(integer * Math.fround(1 / divisor)) !== f && Math.fround(integer / divisor) !== f) return false;
      out[i] = s / scale;
    }
    restored.push(out);
  }
  restored.forEach((out, c) => channels[c].set(out));
  return true;
}
