// A user's audio file as the page's material: decoded exactly where the page
// can (PCM WAV and AIFF here, FLAC restored from the browser's decoding), else by
// the browser at the file's own rate, so that nothing is resampled and the
// phaser runs at that rate, as phaser-render does. Every refusal is an Error
// whose message names the file and says why.
import { sniffAudio } from "./sniff.js";
import { decodeExactly, restoreFlac } from "./decode.js";
import { duration } from "./format.js";
import { clippedInput, coarseSweep, notANumberWarning } from "./params.js";

export const maxSeconds = 20 * 60; // the longest material the page takes
export const playableRates = Object.freeze({ lower: 3000, upper: 768000 }); // what browsers' audio contexts run at
const fallbackRate = 48000; // for a file whose rate is unknown or unplayable

const tooLong = (name, seconds) =>
  new Error(`"${name}" is too long: ${Math.round(seconds / 60)} minutes; the page takes up to ${maxSeconds / 60}.`);

// The browser's decoding at `rate`, FLAC restored to its exact values.
async function decodeInBrowser(bytes, name, sniffed, rate) {
  let audio;
  try {
    audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
  } catch {
    throw new Error(`"${name}" cannot be decoded: it is not audio in a format this browser reads.`);
  }
  if (audio.numberOfChannels > 2)
    throw new Error(`"${name}" has ${audio.numberOfChannels} channels; only mono and stereo are supported.`);
  const channels = Array.from({ length: audio.numberOfChannels }, (_, c) => audio.getChannelData(c));
  if (sniffed?.type === "flac") {
    if (sniffed.frames && audio.length < sniffed.frames)
      throw new Error(`"${name}" is cut short: its header gives ${duration(sniffed.frames / sniffed.sampleRate)}, ` +
                      `only ${duration(audio.length / rate)} of it can be decoded.`);
    restoreFlac(channels, sniffed.bits);
  }
  return channels;
}

// What phaser-render says of the samples that do not reach the phaser as they are.
function samplesNotKept(name, channels) {
  let notANumber = 0, clipped = 0;
  for (const c of channels)
    for (const v of c) {
      if (v !== v) notANumber++;
      else if (Math.abs(v) > clippedInput.limit) clipped++;
    }
  return [clipped ? `"${name}": ${clipped} ${clippedInput.words}.` : "",
          notANumber ? `"${name}": ${notANumber} ${notANumberWarning}.` : ""].filter(Boolean);
}

// Resolves to { material: { name, sampleRate, channels }, note } (the note, if
// not empty, says what the page did to the file); `decoding()` is called when
// the bytes are read and decoding starts.
export async function readAudioFile(file, decoding = () => {}) {
  const name = file.name || "the file";
  if (file.size > 4 * 1024 * 1024 * 1024) throw new Error(`"${name}" is too large to hold (over 4 GB).`);
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (error) {
    throw new Error(error instanceof RangeError ? `"${name}" is too large to hold.` : `"${name}" cannot be read.`);
  }
  const sniffed = sniffAudio(new Uint8Array(bytes));
  if (sniffed?.seconds > maxSeconds) throw tooLong(name, sniffed.seconds);
  decoding();
  const exact = decodeExactly(new Uint8Array(bytes));
  const rate = exact?.sampleRate ?? sniffed?.sampleRate;
  const playable = rate >= playableRates.lower && rate <= playableRates.upper;
  if (exact && !playable)
    throw new Error(`"${name}" runs at ${rate} Hz, which browsers cannot play (${playableRates.lower} to ` +
                    `${playableRates.upper} Hz); phaser-render takes it.`);
  const sampleRate = playable ? rate : fallbackRate;
  const channels = exact?.channels ?? (await decodeInBrowser(bytes, name, sniffed, sampleRate));
  if (channels.length < 1 || channels.length > 2)
    throw new Error(`"${name}" has ${channels.length} channels; only mono and stereo are supported.`);
  if (channels[0].length === 0) throw new Error(`"${name}" holds no samples.`);
  if (channels[0].length / sampleRate > maxSeconds) throw tooLong(name, channels[0].length / sampleRate);
  const note = playable ? sampleRate < coarseSweep.belowRate
    ? `"${name}": ${coarseSweep.words(sampleRate)}.`
    : "" : rate
    ? `"${name}": its rate of ${rate} Hz is outside what browsers play; resampled to ${sampleRate} Hz.`
    : `"${name}": its rate is not in its header; decoded and played at ${sampleRate} Hz.`;
  return { material: { name, sampleRate, channels }, note: [note, ...samplesNotKept(name, channels)].join(" ").trim() };
}
