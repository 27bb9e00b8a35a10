// The phaser's audio worklet node, and whole renders through it in an
// OfflineAudioContext: what the download and window.phaser.render run, with
// the settings written before the first quantum, the gain as phaser-render's
// --gain, and neither meter nor limiter, so that the output is the core's.
import { phaserParams } from "./params.js";
import { playableRates } from "./files.js";

const bySymbol = new Map(phaserParams.map((p) => [p.symbol, p]));

// A request's channels, rate, parameter writes ([index, value]) and gain, or a
// TypeError or RangeError that says what is wrong with it.
function checkedRequest({ channels, sampleRate, params = {}, gain = 0 } = {}) {
  if (!Array.isArray(channels) || channels.length < 1 || channels.length > 2)
    throw new TypeError("channels: an array of one or two Float32Arrays");
  if (!channels.every((c) => c instanceof Float32Array))
    throw new TypeError("channels: every channel must be a Float32Array");
  if (!channels.every((c) => c.length === channels[0].length))
    throw new TypeError("channels: all channels must have the same length");
  if (!(Number.isFinite(sampleRate) && sampleRate >= playableRates.lower && sampleRate <= playableRates.upper))
    throw new RangeError(`sampleRate: a number of samples per second from ${playableRates.lower} to ${playableRates.upper}`);
  if (params === null || typeof params !== "object") throw new TypeError("params: an object");
  if (!Number.isFinite(gain)) throw new TypeError("gain: a number of dB");
  const writes = [];
  for (const [symbol, value] of Object.entries(params)) {
    const p = bySymbol.get(symbol);
    if (!p) throw new TypeError(`params: unknown parameter "${symbol}" (known: ${[...bySymbol.keys()].join(", ")})`);
    // As the page's controls and phaser-render take them: a finite value is clamped, anything else refused.
    if (!Number.isFinite(value))
      throw new TypeError(`params.${symbol}: a finite number, not ${typeof value === "string" ? `"${value}"` : String(value)}`);
    writes.push([p.index, value]);
  }
  return { channels, sampleRate, writes, gain };
}

// A phaser node of `channels` channels running the compiled core `module`,
// `writes` applied before its first quantum; `extra` sets the processor's
// other options (bypass, gainDb, reportsPerSecond, live).
export function phaserNode(context, module, channels, writes, extra = {}) {
  return new AudioWorkletNode(context, "phaser", {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [channels],
    channelCount: channels,
    channelCountMode: "explicit",
    channelInterpretation: "discrete",
    processorOptions: { module, channels, params: writes, bypass: false, gainDb: 0, reportsPerSecond: 0, live: false,
                        ...extra },
  });
}

// Renders { channels, sampleRate, params, gain } through the phaser at that
// rate; resolves to one Float32Array per channel. `progress(share)` is called
// along the way for renders over five seconds.
export async function renderThrough(module, request, progress) {
  const { channels, sampleRate, writes, gain } = checkedRequest(request);
  const n = channels.length, length = channels[0].length;
  if (length === 0) return channels.map(() => new Float32Array(0));
  const context = new OfflineAudioContext({ numberOfChannels: n, length, sampleRate });
  await context.audioWorklet.addModule("phaser-processor.js");
  const buffer = context.createBuffer(n, length, sampleRate);
  channels.forEach((c, i) => buffer.copyToChannel(c, i));
  const source = new AudioBufferSourceNode(context, { buffer });
  const node = phaserNode(context, module, n, writes, { gainDb: gain });
  context.destination.channelInterpretation = "discrete";
  source.connect(node).connect(context.destination);
  source.start(0);
  if (progress && length > 5 * sampleRate) {
    for (let i = 1; i < 10; i++) {
      const at = Math.floor((length * i) / 10 / 128) * 128;
      context.suspend(at / sampleRate).then(() => {
        progress(i / 10);
        context.resume();
      });
    }
  }
  const rendered = await context.startRendering();
  return channels.map((_, i) => rendered.getChannelData(i)); // the rendered buffer is ours alone
}
