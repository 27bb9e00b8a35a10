// The page: loads the core's WebAssembly module, plays material through the
// phaser's audio worklet at the material's own rate, draws what it does, renders
// whole files offline, and offers the same render to scripts as window.phaser.
import { phaserParams } from "./params.js";
import { builtInMaterial } from "./material.js";
import { encodeFloatWav } from "./wav.js";
import { responseDb, notches, drawResponse, Spectrogram } from "./analysis.js";
import { sniffAudio } from "./sniff.js";

const maxSeconds = 20 * 60; // longest material the page takes
const responseFrames = 8192;
const bySymbol = new Map(phaserParams.map((p) => [p.symbol, p]));
const $ = (id) => document.getElementById(id);

// The shortest decimal text that reads back as the same float.
export function floatText(value) {
  if (!Number.isFinite(value)) return String(value);
  for (let digits = 1; digits <= 9; digits++) {
    const text = Number(value.toPrecision(digits));
    if (Math.fround(text) === value) return String(text);
  }
  return String(value);
}

const state = {
  module: null, // the core, compiled once; every worklet instantiates it
  probe: null, // the page's own instance: clamping, the frozen response, the idle sweep
  written: Float32Array.from(phaserParams, (p) => p.defaultValue), // values as last written
  material: null,
  bypass: false,
  live: null, // { context, source, node, analyser, bins }
  sweepPos: 0, // the sweep value the response shows
  idleClock: 0, // when stopped: time of the last idle sweep advance
  responseKey: "",
};

// ---- The core ---------------------------------------------------------------

async function loadCore() {
  const response = await fetch("phaser.wasm");
  if (!response.ok) throw new Error(`phaser.wasm: ${response.status} ${response.statusText}`);
  state.module = await WebAssembly.compile(await response.arrayBuffer());
  const probe = new WebAssembly.Instance(state.module, {}).exports;
  if (probe._initialize) probe._initialize();
  state.probe = probe;
}

// The page's instance at the material's rate with the present settings, the
// sweep at its bottom: what a new voice starts with.
function resetProbe() {
  const { probe } = state;
  probe.phaser_wasm_init(state.material ? state.material.sampleRate : 44100);
  for (const p of phaserParams) probe.phaser_wasm_set_param(p.index, state.written[p.index]);
  state.sweepPos = probe.phaser_wasm_sweep_pos();
  state.idleClock = performance.now();
  state.responseKey = "";
}

// ---- Rendering through the worklet ---------------------------------------------

function checkedRequest({ channels, sampleRate, params = {} } = {}) {
  if (!Array.isArray(channels) || channels.length < 1 || channels.length > 2)
    throw new TypeError("channels: an array of one or two Float32Arrays");
  if (!channels.every((c) => c instanceof Float32Array))
    throw new TypeError("channels: every channel must be a Float32Array");
  if (!channels.every((c) => c.length === channels[0].length))
    throw new TypeError("channels: all channels must have the same length");
  if (!(Number.isFinite(sampleRate) && sampleRate >= 3000 && sampleRate <= 768000))
    throw new RangeError("sampleRate: a number of samples per second from 3000 to 768000");
  if (params === null || typeof params !== "object") throw new TypeError("params: an object");
  const writes = [];
  for (const [symbol, value] of Object.entries(params)) {
    const p = bySymbol.get(symbol);
    if (!p) throw new TypeError(`params: unknown parameter "${symbol}" (known: ${[...bySymbol.keys()].join(", ")})`);
    if (typeof value !== "number") throw new TypeError(`params.${symbol}: a number`);
    writes.push([p.index, value]);
  }
  return { channels, sampleRate, writes };
}

function phaserNode(context, channels, writes, extra = {}) {
  return new AudioWorkletNode(context, "phaser", {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [channels],
    channelCount: channels,
    channelCountMode: "explicit",
    channelInterpretation: "discrete",
    processorOptions: { module: state.module, channels, params: writes, bypass: false, reportsPerSecond: 0, ...extra },
  });
}

// Renders the channels through the phaser in an OfflineAudioContext at their
// rate, the settings written before the first quantum. `progress(share)` is
// called along the way for long renders.
async function renderOffline(request, progress) {
  await ready;
  const { channels, sampleRate, writes } = checkedRequest(request);
  const n = channels.length, length = channels[0].length;
  if (length === 0) return channels.map(() => new Float32Array(0));
  const context = new OfflineAudioContext({ numberOfChannels: n, length, sampleRate });
  await context.audioWorklet.addModule("phaser-processor.js");
  const buffer = context.createBuffer(n, length, sampleRate);
  channels.forEach((c, i) => buffer.copyToChannel(c, i));
  const source = new AudioBufferSourceNode(context, { buffer });
  const node = phaserNode(context, n, writes);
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

// ---- Live play --------------------------------------------------------------------

async function play() {
  if (state.live || !state.material) return;
  const m = state.material;
  const n = m.channels.length;
  const context = new AudioContext({ sampleRate: m.sampleRate, latencyHint: "interactive" });
  const live = { context, queries: [] };
  state.live = live;
  try {
    await context.audioWorklet.addModule("phaser-processor.js");
    const buffer = context.createBuffer(n, m.channels[0].length, m.sampleRate);
    m.channels.forEach((c, i) => buffer.copyToChannel(c, i));
    live.source = new AudioBufferSourceNode(context, { buffer, loop: true });
    const writes = phaserParams.map((p) => [p.index, state.written[p.index]]);
    live.node = phaserNode(context, n, writes, { bypass: state.bypass, reportsPerSecond: 30 });
    live.node.port.onmessage = (event) => fromProcessor(live, event.data);
    live.analyser = new AnalyserNode(context, { fftSize: 4096, smoothingTimeConstant: 0.2 });
    live.bins = new Float32Array(live.analyser.frequencyBinCount);
    live.source.connect(live.node).connect(live.analyser).connect(context.destination);
    live.source.start();
    await context.resume();
  } catch (error) {
    if (state.live !== live) return; // stopped while starting
    stop();
    throw error;
  }
  if (state.live !== live) return;
  resetProbe();
  $("play").textContent = "Stop";
  $("play").setAttribute("aria-pressed", "true");
}

function stop() {
  const live = state.live;
  if (!live) return;
  state.live = null;
  live.context.close();
  for (const answer of live.queries.splice(0)) answer(null); // no processor to ask any more
  $("play").textContent = "Play";
  $("play").setAttribute("aria-pressed", "false");
  resetProbe();
}

function fromProcessor(live, message) {
  if (message.type === "values") live.queries.shift()?.(message);
  if (state.live !== live) return;
  if (message.type === "sweep") state.sweepPos = message.pos;
  else if (message.type === "applied") showApplied(message.index, message.value);
}

// What the running processor has applied (or, when stopped, what a new voice
// would start with), by symbol.
async function applied() {
  await ready;
  let values = null;
  const live = state.live;
  if (live?.node) {
    // Asked again until no write waits for its quantum.
    for (let attempt = 0; ; attempt++) {
      const reply = await new Promise((resolve) => {
        live.queries.push(resolve);
        live.node.port.postMessage({ type: "query" });
      });
      values = reply?.values ?? null;
      if (!reply?.waiting || attempt === 100) break;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }
  values ??= phaserParams.map((p) => state.probe.phaser_wasm_get_param(p.index));
  return Object.fromEntries(phaserParams.map((p) => [p.symbol, values[p.index]]));
}

// ---- Controls ----------------------------------------------------------------------

function sliderValue(p, position) {
  const t = position / 1000;
  return p.scale === "geometric" ? p.lower * Math.pow(p.upper / p.lower, t) : p.lower + (p.upper - p.lower) * t;
}

function sliderPosition(p, value) {
  const v = Math.min(p.upper, Math.max(p.lower, value));
  const t = p.scale === "geometric" ? Math.log(v / p.lower) / Math.log(p.upper / p.lower) : (v - p.lower) / (p.upper - p.lower);
  return Math.round(t * 1000);
}

function showApplied(index, value) {
  const p = phaserParams[index];
  $(`applied-${p.symbol}`).value = floatText(value);
  $(`slider-${p.symbol}`).setAttribute("aria-valuetext", `${floatText(value)} ${p.unit}`);
}

// A write of one parameter, as a host makes it, to the playing voice and to the
// page's own instance; the value shown is the one applied after clamping.
function write(p, value) {
  const written = Math.fround(value);
  state.written[p.index] = written;
  showApplied(p.index, state.probe.phaser_wasm_clamp(p.index, written));
  if (state.live?.node) state.live.node.port.postMessage({ type: "param", index: p.index, value: written });
  const sweepPos = state.sweepPos;
  resetProbe();
  if (state.live) state.sweepPos = sweepPos; // the processor reports its own restart
}

function setUpControls() {
  for (const p of phaserParams) {
    const slider = $(`slider-${p.symbol}`), number = $(`number-${p.symbol}`);
    slider.value = sliderPosition(p, p.defaultValue);
    showApplied(p.index, p.defaultValue);
    slider.addEventListener("input", () => {
      const value = Math.fround(sliderValue(p, Number(slider.value)));
      number.value = floatText(value);
      write(p, value);
    });
    number.addEventListener("change", () => {
      const text = number.value.trim();
      const value = text === "" ? NaN : Number(text);
      if (Number.isNaN(value)) {
        message(`${p.name}: "${text}" is not a number; the value is left as it was.`);
        number.value = floatText(state.written[p.index]);
        return;
      }
      message("");
      write(p, value);
      slider.value = sliderPosition(p, state.probe.phaser_wasm_clamp(p.index, Math.fround(value)));
    });
  }
}

// ---- Material --------------------------------------------------------------------------

function message(text) {
  $("message").textContent = text;
}

function showMaterial(material) {
  const seconds = material.channels[0].length / material.sampleRate;
  const layout = material.channels.length === 2 ? "stereo" : "mono";
  $("material-name").textContent = `${material.name} — ${layout}, ${material.sampleRate} Hz, ${seconds.toFixed(1)} s`;
}

function useMaterial(material) {
  stop();
  state.material = material;
  showMaterial(material);
  $("play").disabled = false;
  $("render").disabled = false;
  resetProbe();
}

async function openFile(file) {
  const name = file.name || "the file";
  try {
    if (file.size > 4 * 1024 * 1024 * 1024) throw new Error(`"${name}" is too large to hold (over 4 GB).`);
    $("material-name").textContent = `reading ${name}…`;
    const bytes = await file.arrayBuffer();
    const sniffed = sniffAudio(new Uint8Array(bytes));
    if (sniffed?.seconds > maxSeconds)
      throw new Error(`"${name}" is too long: ${Math.round(sniffed.seconds / 60)} minutes; the page takes up to 20.`);
    // Decoded at the file's own rate where the header tells it, so that nothing
    // is resampled and the phaser runs at that rate, as the renderer does.
    const playable = sniffed?.sampleRate >= 3000 && sniffed.sampleRate <= 768000;
    const rate = playable ? sniffed.sampleRate : 48000;
    let audio;
    try {
      $("material-name").textContent = `decoding ${name}…`;
      audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
    } catch {
      throw new Error(`"${name}" cannot be decoded: it is not audio in a format this browser reads.`);
    }
    if (audio.duration > maxSeconds)
      throw new Error(`"${name}" is too long: ${Math.round(audio.duration / 60)} minutes; the page takes up to 20.`);
    if (audio.numberOfChannels > 2)
      throw new Error(`"${name}" has ${audio.numberOfChannels} channels; the phaser takes mono or stereo.`);
    const channels = Array.from({ length: audio.numberOfChannels }, (_, c) => audio.getChannelData(c));
    message(playable ? "" : sniffed
      ? `"${name}": its rate of ${sniffed.sampleRate} Hz is outside what browsers play (3000 to 768000); resampled to ${rate} Hz.`
      : `"${name}": its rate is not in its header; decoded and played at ${rate} Hz.`);
    useMaterial({ name, sampleRate: rate, channels });
  } catch (error) {
    message(error instanceof RangeError ? `"${name}" is too large to hold.` : error.message);
    if (state.material) showMaterial(state.material);
  }
}

function setUpMaterial() {
  $("file").addEventListener("change", (event) => {
    const file = event.target.files[0];
    event.target.value = "";
    if (file) openFile(file);
  });
  $("builtin").addEventListener("click", () => {
    message("");
    useMaterial(builtInMaterial());
  });
  let depth = 0;
  addEventListener("dragenter", (e) => {
    e.preventDefault();
    if (depth++ === 0) document.body.classList.add("dragging");
  });
  addEventListener("dragleave", () => {
    if (--depth === 0) document.body.classList.remove("dragging");
  });
  addEventListener("dragover", (e) => e.preventDefault());
  addEventListener("drop", (e) => {
    e.preventDefault();
    depth = 0;
    document.body.classList.remove("dragging");
    const file = e.dataTransfer?.files?.[0];
    if (file) openFile(file);
  });
}

// ---- Buttons -----------------------------------------------------------------------------------

async function togglePlay() {
  try {
    if (state.live) stop();
    else await play();
  } catch (error) {
    message(`Cannot play: ${error.message}`);
  }
}

async function renderAndDownload() {
  const m = state.material;
  const button = $("render"), status = $("render-status");
  button.disabled = true;
  status.textContent = "Rendering…";
  try {
    const params = Object.fromEntries(phaserParams.map((p) => [p.symbol, state.written[p.index]]));
    const out = await renderOffline({ channels: m.channels, sampleRate: m.sampleRate, params }, (share) => {
      status.textContent = `Rendering… ${Math.round(share * 100)} %`;
    });
    const url = URL.createObjectURL(new Blob([encodeFloatWav(out, m.sampleRate)], { type: "audio/wav" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = `${m.name.replace(/\.[^.]*$/, "").replace(/^built-in.*/, "built-in")}-phased.wav`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    status.textContent = `Done: ${link.download}`;
  } catch (error) {
    status.textContent = "";
    message(`Cannot render: ${error.message}`);
  } finally {
    button.disabled = false;
  }
}

// ---- Pictures ----------------------------------------------------------------------------------

let spectrogram;
function frame() {
  const { probe, material } = state;
  if (probe && material) {
    if (!state.live) {
      // Stopped: the sweep a voice would run, advanced by the time that has passed.
      const now = performance.now();
      const frames = Math.min(Math.round(((now - state.idleClock) / 1000) * material.sampleRate), material.sampleRate);
      state.idleClock = now;
      probe.phaser_wasm_advance_sweep(frames);
      state.sweepPos = probe.phaser_wasm_sweep_pos();
    }
    const key = `${state.sweepPos}`;
    if (key !== state.responseKey) {
      state.responseKey = key;
      probe.phaser_wasm_frozen_response(state.sweepPos, responseFrames);
      const impulse = new Float32Array(probe.memory.buffer, probe.phaser_wasm_output(0), responseFrames);
      const db = responseDb(impulse);
      const marks = notches(db, material.sampleRate);
      drawResponse($("response"), db, material.sampleRate, marks);
      const corner = (state.sweepPos * material.sampleRate) / Math.PI;
      $("notches").textContent =
        `corner ${corner.toFixed(0)} Hz; notches at ` +
        (marks.length ? marks.map((hz) => `${hz.toFixed(0)} Hz`).join(", ") : "none");
    }
    if (state.live?.analyser) spectrogram.push(state.live.analyser, state.live.bins);
  }
  requestAnimationFrame(frame);
}

// ---- Start -------------------------------------------------------------------------------------

async function start() {
  if (!window.isSecureContext || typeof AudioWorkletNode === "undefined")
    throw new Error("it needs audio worklets, which browsers give only to secure pages: " +
                    "open it from http://127.0.0.1 (scripts/serve-web.sh) or https, not from a file");
  await loadCore();
  setUpControls();
  setUpMaterial();
  spectrogram = new Spectrogram($("spectrogram"));
  $("play").addEventListener("click", togglePlay);
  $("bypass").addEventListener("change", (e) => {
    state.bypass = e.target.checked;
    state.live?.node?.port.postMessage({ type: "bypass", on: state.bypass });
  });
  $("render").addEventListener("click", renderAndDownload);
  addEventListener("keydown", (e) => {
    const t = e.target;
    if (e.code !== "Space" || e.repeat || t.closest?.("input, button, select, textarea, label")) return;
    e.preventDefault();
    if (!$("play").disabled) togglePlay();
  });
  useMaterial(builtInMaterial());
  requestAnimationFrame(frame);
  document.documentElement.dataset.ready = "true";
}

const ready = start();
ready.catch((error) => message(`The phaser could not start: ${error.message}`));

window.phaser = Object.freeze({
  ready,
  params: phaserParams,
  render: (request) => renderOffline(request),
  applied,
  // The sweep value the response shows: the playing processor's, reported tens of times a second.
  sweepPosition: () => state.sweepPos,
  // The material the page plays and renders: its name, rate and channels (copies).
  material: () =>
    state.material && { name: state.material.name, sampleRate: state.material.sampleRate,
                        channels: state.material.channels.map((c) => c.slice()) },
  play: () => togglePlay(),
  openFile,
});
