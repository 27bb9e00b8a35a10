// 32-bit float WAV files: writing the page's rendered output, and reading one
// back (the tests compare with the renderer's files). No DOM; runs in node too.

// Interleaves `channels` (Float32Arrays of one length) into a WAVE_FORMAT_IEEE_FLOAT file.
export function encodeFloatWav(channels, sampleRate) {
  const n = channels.length;
  const frames = n ? channels[0].length : 0;
  const dataBytes = frames * n * 4;
  const buffer = new ArrayBuffer(58 + dataBytes);
  const view = new DataView(buffer);
  const ascii = (offset, text) => {
    for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i));
  };
  ascii(0, "RIFF");
  view.setUint32(4, 50 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 18, true);
  view.setUint16(20, 3, true); // IEEE float
  view.setUint16(22, n, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * n * 4, true);
  view.setUint16(32, n * 4, true);
  view.setUint16(34, 32, true);
  view.setUint16(36, 0, true);
  ascii(38, "fact");
  view.setUint32(42, 4, true);
  view.setUint32(46, frames, true);
  ascii(50, "data");
  view.setUint32(54, dataBytes, true);
  for (let c = 0; c < n; c++) {
    const channel = channels[c];
    for (let f = 0; f < frames; f++) view.setFloat32(58 + (f * n + c) * 4, channel[f], true);
  }
  return buffer;
}

// Reads a 32-bit float WAV file into one Float32Array per channel, exactly.
export function decodeFloatWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (offset) => String.fromCharCode(...bytes.subarray(offset, offset + 4));
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") throw new Error("not a WAV file");
  let format = null;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt ") {
      let code = view.getUint16(body, true);
      if (code === 0xfffe) code = view.getUint16(body + 24, true); // extensible: the subformat's code
      format = { code, channels: view.getUint16(body + 2, true), sampleRate: view.getUint32(body + 4, true),
                 bits: view.getUint16(body + 14, true) };
    } else if (id === "data") {
      if (!format || format.code !== 3 || format.bits !== 32) throw new Error("not a 32-bit float WAV file");
      const n = format.channels;
      const frames = Math.floor(Math.min(size, bytes.length - body) / (4 * n));
      const channels = Array.from({ length: n }, () => new Float32Array(frames));
      for (let f = 0; f < frames; f++)
        for (let c = 0; c < n; c++) channels[c][f] = view.getFloat32(body + (f * n + c) * 4, true);
      return { sampleRate: format.sampleRate, channels };
    }
    at = body + size + (size & 1);
  }
  throw new Error("WAV file without samples");
}
