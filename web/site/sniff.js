// The sample rate (and, where the header gives it, the length) of an audio
// file from its first bytes, so that the page can decode it at its own rate
// rather than resample it. Knows WAV (and RF64), AIFF, FLAC, Ogg Vorbis and
// Opus, and MPEG audio; anything else gives null.

export function sniffAudio(bytes) {
  try {
    return wav(bytes) ?? aiff(bytes) ?? flac(bytes) ?? ogg(bytes) ?? mpeg(bytes);
  } catch {
    return null;
  }
}

const tag = (b, at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
const view = (b) => new DataView(b.buffer, b.byteOffset, b.byteLength);

function wav(b) {
  if (b.length < 12 || !["RIFF", "RF64"].includes(tag(b, 0)) || tag(b, 8) !== "WAVE") return null;
  const v = view(b);
  let rate = 0, frameBytes = 0;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = tag(b, at), size = v.getUint32(at + 4, true);
    if (id === "fmt ") {
      rate = v.getUint32(at + 12, true);
      frameBytes = v.getUint16(at + 20, true);
    } else if (id === "data") {
      const dataBytes = size === 0xffffffff || size === 0 ? b.length - at - 8 : size;
      return rate ? { sampleRate: rate, seconds: frameBytes ? dataBytes / frameBytes / rate : undefined } : null;
    }
    at += 8 + size + (size & 1);
  }
  return rate ? { sampleRate: rate } : null;
}

function aiff(b) {
  if (b.length < 12 || tag(b, 0) !== "FORM" || !["AIFF", "AIFC"].includes(tag(b, 8))) return null;
  const v = view(b);
  for (let at = 12; at + 8 <= b.length; ) {
    const id = tag(b, at), size = v.getUint32(at + 4, false);
    if (id === "COMM") {
      const frames = v.getUint32(at + 10, false);
      // An 80-bit extended float: sign and exponent, then a 64-bit mantissa.
      const exponent = (v.getUint16(at + 16, false) & 0x7fff) - 16383;
      const mantissa = v.getUint32(at + 18, false) * 2 ** 32 + v.getUint32(at + 22, false);
      const rate = Math.round(mantissa * 2 ** (exponent - 63));
      return { sampleRate: rate, seconds: frames / rate };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

function flac(b) {
  if (b.length < 26 || tag(b, 0) !== "fLaC") return null;
  // STREAMINFO: 20 bits of rate, 3 of channels less one, 5 of bits less one, 36 of total frames.
  const rate = (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
  const bits = (((b[20] & 1) << 4) | (b[21] >> 4)) + 1;
  const frames = (b[21] & 0x0f) * 2 ** 32 + view(b).getUint32(22, false);
  return { type: "flac", sampleRate: rate, bits, frames, seconds: frames ? frames / rate : undefined };
}

function ogg(b) {
  if (b.length < 28 || tag(b, 0) !== "OggS") return null;
  const body = 27 + b[26];
  const head = String.fromCharCode(...b.subarray(body, body + 8));
  if (head.startsWith("\x01vorbis")) return { sampleRate: view(b).getUint32(body + 12, true) };
  if (head === "OpusHead") return { sampleRate: 48000 };
  return null;
}

function mpeg(b) {
  let at = 0;
  if (b.length > 10 && b[0] === 0x49 && b[1] === 0x44 && b[2] === 0x33) // an ID3v2 tag first
    at = 10 + ((b[6] & 0x7f) << 21) + ((b[7] & 0x7f) << 14) + ((b[8] & 0x7f) << 7) + (b[9] & 0x7f);
  if (at + 4 > b.length || b[at] !== 0xff || (b[at + 1] & 0xe0) !== 0xe0) return null;
  const version = (b[at + 1] >> 3) & 3, index = (b[at + 2] >> 2) & 3;
  if (version === 1 || index === 3) return null;
  const base = [44100, 48000, 32000][index];
  return { sampleRate: version === 3 ? base : version === 2 ? base / 2 : base / 4 };
}
