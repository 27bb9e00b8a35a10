// The page: loads the core's WebAssembly module, plays material through the
// phaser's audio worklet at the material's own rate, draws what it does, renders
// whole files offline, and offers the same render to scripts as window.phaser.
import { phaserParams, phaserPresets } from "./params.js";
import { builtInMaterial } from "./material.js";
import { encodeFloatWav } from "./wav.js";
import { responseDb, notches, peakOf, drawResponse, Spectrogram } from "./analysis.js";
import { readAudioFile } from "./files.js";
import { phaserNode as makePhaserNode, renderThrough } from "./render.js";
import { Controls } from "./controls.js";
import { Waveform } from "./transport.js";
import { Meter } from "./meter.js";
import { levelPolicy, reportLayout } from "./levels.js";
import { onResize } from "./canvas.js";
import { figures, duration, clock, decibels } from "./format.js";

const responseFrames = 8192;
const rateParam = phaserParams.find((p) => p.symbol === "rate");
const $ = (id) => document.getElementById(id);

const state = {
  module: null, // the core, compiled once; every worklet instantiates it
  probe: null, // the page's own instance: clamping, the frozen response, the idle sweep
  controls: null,
  material: null,
  bypass: false,
  position: 0, // seconds into the material where play starts (or stood when stopped)
  live: null, // { context, buffer, source, node, analyser, bins, offset, startedAt, queries }
  sweepPos: 0, // the sweep value the response shows
  idleClock: 0, // when stopped: time of the last idle sweep advance
  responseKey: "",
  cycleKey: "", // the settings and rate of the cycle beside the rate control
  cycleClock: 0, // since when they stand
  cycleShown: false, // whether the cycle shown is theirs
};
let spectrogram, waveform, meter;

// ---- The core ---------------------------------------------------------------

async function loadCore() {
  const response = await fetch("phaser.wasm");
  if (!response.ok) throw new Error(`phaser.wasm: ${response.status} ${response.statusText}`);
  state.module = await WebAssembly.compile(await response.arrayBuffer());
  const probe = new WebAssembly.Instance(state.module, {}).exports;
  if (probe._initialize) probe._initialize();
  state.probe = probe;
}

const written = () => state.controls.written;

// The page's instance at the material's rate with the present settings, the
// sweep at its bottom: what a new voice starts with.
function resetProbe() {
  const { probe } = state;
  probe.phaser_wasm_init(state.material ? state.material.sampleRate : 44100);
  for (const p of phaserParams) probe.phaser_wasm_set_param(p.index, written()[p.index]);
  state.sweepPos = probe.phaser_wasm_sweep_pos();
  state.idleClock = performance.now();
  state.responseKey = "";
}

// ---- Rendering through the worklet ---------------------------------------------

const phaserNode = (context, channels, writes, extra) => makePhaserNode(context, state.module, channels, writes, extra);

async function renderOffline(request, progress) {
  await ready;
  return renderThrough(state.module, request, progress);
}

// ---- Live play --------------------------------------------------------------------

const seconds = () => (state.material ? state.material.channels[0].length / state.material.sampleRate : 0);

// Where play stands now, in seconds of the material.
function position() {
  const live = state.live;
  if (!live?.source) return state.position;
  const at = live.offset + (live.context.currentTime - live.startedAt);
  return $("loop").checked ? at % (seconds() || 1) : Math.min(at, seconds());
}

// A buffer source from `offset` seconds on, into the playing phaser.
function startSource(live, offset) {
  const source = new AudioBufferSourceNode(live.context, { buffer: live.buffer, loop: $("loop").checked });
  source.connect(live.node);
  source.onended = () => {
    if (state.live === live && live.source === source) {
      stop();
      state.position = 0;
    }
  };
  live.source?.stop();
  live.source = source;
  live.offset = offset;
  live.startedAt = live.context.currentTime;
  source.start(0, offset);
}

async function play() {
  if (state.live || !state.material) return;
  const m = state.material;
  const n = m.channels.length;
  const context = new AudioContext({ sampleRate: m.sampleRate, latencyHint: "interactive" });
  const live = { context, queries: [] };
  state.live = live;
  try {
    await context.audioWorklet.addModule("phaser-processor.js");
    live.buffer = context.createBuffer(n, m.channels[0].length, m.sampleRate);
    m.channels.forEach((c, i) => live.buffer.copyToChannel(c, i));
    const writes = phaserParams.map((p) => [p.index, written()[p.index]]);
    live.node = phaserNode(context, n, writes, { bypass: state.bypass, gainDb: state.controls.gainDb,
                                                 reportsPerSecond: 30, live: true });
    live.node.port.onmessage = (event) => fromProcessor(live, event.data);
    live.analyser = new AnalyserNode(context, { fftSize: 4096, smoothingTimeConstant: 0.2 });
    live.bins = new Float32Array(live.analyser.frequencyBinCount);
    live.node.connect(live.analyser).connect(context.destination);
    startSource(live, state.position >= seconds() ? 0 : state.position);
    await context.resume();
  } catch (error) {
    if (state.live !== live) return; // stopped while starting
    stop();
    throw error;
  }
  if (state.live !== live) return;
  resetProbe();
  spectrogram.clear(m.sampleRate);
  $("play").textContent = "Stop";
  $("play").setAttribute("aria-pressed", "true");
}

function stop() {
  const live = state.live;
  if (!live) return;
  state.position = position();
  state.live = null;
  live.context.close();
  for (const answer of live.queries.splice(0)) answer(null); // no processor to ask any more
  $("play").textContent = "Play";
  $("play").setAttribute("aria-pressed", "false");
  meter.reset();
  resetProbe();
}

function seek(to) {
  state.position = Math.max(0, Math.min(seconds(), to));
  if (state.live?.source) startSource(state.live, state.position >= seconds() ? 0 : state.position);
}

function fromProcessor(live, message) {
  if (message.type === "values") return live.queries.shift()?.(message);
  if (state.live !== live) return;
  if (message instanceof Float64Array) {
    state.sweepPos = message[reportLayout.sweepPos];
    meter.show([message[reportLayout.peak], message[reportLayout.peak + 1]].slice(0, live.buffer?.numberOfChannels ?? 2),
               message[reportLayout.overs], message[reportLayout.limiterGain], performance.now() / 1000);
  } else if (message.type === "applied") {
    state.controls.showApplied(message.index, message.value);
  }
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

// What the controls write goes to the playing voice and to the page's own instance.
const controlsHost = {
  clamp: (index, value) => state.probe.phaser_wasm_clamp(index, value),
  write(index, value) {
    state.live?.node?.port.postMessage({ type: "param", index, value });
    const sweepPos = state.sweepPos;
    resetProbe();
    if (state.live) state.sweepPos = sweepPos; // the processor reports its own restart
  },
  gain: (db) => state.live?.node?.port.postMessage({ type: "gain", db }),
};

// ---- Material --------------------------------------------------------------------------

function message(text) {
  $("message").textContent = text;
}

function materialMessage(text) {
  $("material-message").textContent = text;
}

function showMaterial(material) {
  const layout = material.channels.length === 2 ? "stereo" : "mono";
  $("material-name").textContent = `${material.name} — ${layout}, ${material.sampleRate} Hz, ${duration(seconds())}`;
}

// Another material; if one was playing, the new one plays on from its start.
function useMaterial(material) {
  const playing = Boolean(state.live);
  stop();
  state.material = material;
  state.position = 0;
  showMaterial(material);
  waveform.setMaterial(material);
  $("render-status").textContent = "";
  $("play").disabled = false;
  $("render").disabled = false;
  resetProbe();
  if (playing) togglePlay();
}

async function openFile(file) {
  const name = file.name || "the file";
  try {
    $("material-name").textContent = `reading ${name}…`;
    const { material, note } = await readAudioFile(file, () => {
      $("material-name").textContent = `decoding ${name}…`;
    });
    useMaterial(material);
    message("");
    materialMessage(note);
  } catch (error) {
    materialMessage(error.message);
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
    materialMessage("");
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
    materialMessage(`Cannot play: ${error.message}`);
  }
}

// The download's name: the material's own name and its type, so that renders of
// tone.wav and tone.flac do not both come out as tone-phased.wav.
export function downloadName(name) {
  if (name.startsWith("built-in")) return "built-in-phased.wav";
  const [, stem, type] = name.match(/^(.*?)(?:\.([^.]*))?$/);
  return `${stem || "audio"}${type && type.toLowerCase() !== "wav" ? `-${type}` : ""}-phased.wav`;
}

async function renderAndDownload() {
  const m = state.material;
  const button = $("render"), status = $("render-status");
  button.disabled = true;
  status.textContent = "Rendering…";
  try {
    const params = Object.fromEntries(phaserParams.map((p) => [p.symbol, written()[p.index]]));
    const request = { channels: m.channels, sampleRate: m.sampleRate, params, gain: state.controls.gainDb };
    const out = await renderOffline(request, (share) => {
      status.textContent = `Rendering… ${Math.round(share * 100)} %`;
    });
    const url = URL.createObjectURL(new Blob([encodeFloatWav(out, m.sampleRate)], { type: "audio/wav" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = downloadName(m.name);
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    status.textContent = `Done: ${link.download}`;
  } catch (error) {
    status.textContent = `Cannot render: ${error.message}`;
  } finally {
    button.disabled = false;
  }
}

// ---- Pictures ----------------------------------------------------------------------------------

// What the response says in words: the corner and the notches, per layout.
function responseText(curves, marks, rate) {
  const corner = `corner ${figures((state.sweepPos * rate) / Math.PI)} Hz`;
  const list = marks.length ? `notches at ${marks.map((hz) => `${figures(hz)} Hz`).join(", ")}` : "no notches";
  if (curves.length === 1) return `${corner}; ${list}`;
  const cross = peakOf(curves[1], rate);
  return `${corner}; a sound in the centre (left = right) has ${list}; sound on one side reaches the other ` +
         `(dashed curve) at up to ${decibels(cross.db)} dB, near ${figures(cross.hz)} Hz, as both sides share one chain`;
}

function drawResponseNow() {
  const { probe, material } = state;
  const stereo = material.channels.length === 2;
  probe.phaser_wasm_frozen_response(state.sweepPos, responseFrames, stereo ? 2 : 1);
  const memory = probe.memory.buffer;
  const curves = [0, 1].slice(0, stereo ? 2 : 1)
    .map((c) => responseDb(new Float32Array(memory, probe.phaser_wasm_output(c), responseFrames)));
  const marks = notches(curves[0], material.sampleRate);
  drawResponse($("response"), curves, material.sampleRate, marks);
  $("notches").textContent = responseText(curves, marks, material.sampleRate);
}

// The sweep's true cycle beside the rate: the per-frame factor is a float, so at
// slow rates, narrow ranges and high output rates the cycle is not 1 / rate, and
// at some the sweep does not move at all. Following the sweep can take some tens
// of milliseconds, so it is found once the settings and the material's rate
// have stood for a moment, not while a slider moves.
function showCycle() {
  const { probe, material } = state;
  const key = `${written().join()} ${material.sampleRate}`;
  const now = performance.now();
  if (key !== state.cycleKey) {
    state.cycleKey = key;
    state.cycleClock = now;
    state.cycleShown = false;
  }
  if (state.cycleShown || now - state.cycleClock < 150) return;
  state.cycleShown = true;
  const cycle = probe.phaser_wasm_sweep_cycle();
  const rate = probe.phaser_wasm_get_param(rateParam.index);
  $("cycle-rate").textContent = cycle === 0
    ? `At this setting and ${material.sampleRate} Hz the sweep does not move: its step per frame rounds to nothing.`
    : `One sweep cycle takes ${Number(cycle.toPrecision(4))} s at ${material.sampleRate} Hz` +
      (Math.abs(cycle * rate - 1) > 0.005 ? `, not ${figures(1 / rate)} s: the step per frame is rounded.` : ".");
}

function frame() {
  const { probe, material, live } = state;
  if (probe && material) {
    if (!live) {
      // Stopped: the sweep a voice would run, advanced by the time that has passed.
      const now = performance.now();
      const frames = Math.min(Math.round(((now - state.idleClock) / 1000) * material.sampleRate), material.sampleRate);
      state.idleClock = now;
      probe.phaser_wasm_advance_sweep(frames);
      state.sweepPos = probe.phaser_wasm_sweep_pos();
    }
    showCycle();
    const key = `${state.sweepPos}`;
    if (key !== state.responseKey) {
      state.responseKey = key;
      drawResponseNow();
    }
    if (live?.analyser) spectrogram.push(live.analyser, live.bins, live.context.currentTime);
    const at = position();
    waveform.draw(at);
    $("position").value = `${clock(at)} / ${clock(seconds())}`;
  }
  requestAnimationFrame(frame);
}

// ---- Start -------------------------------------------------------------------------------------

function setUpPlayer() {
  $("play").addEventListener("click", togglePlay);
  $("bypass").addEventListener("change", (e) => {
    state.bypass = e.target.checked;
    state.live?.node?.port.postMessage({ type: "bypass", on: state.bypass });
  });
  $("loop").addEventListener("change", () => {
    const live = state.live;
    if (!live?.source) return;
    live.offset = position(); // counted afresh from here, with or without looping
    live.startedAt = live.context.currentTime;
    live.source.loop = $("loop").checked;
  });
  $("render").addEventListener("click", renderAndDownload);
  addEventListener("keydown", (e) => {
    const t = e.target;
    if (e.code !== "Space" || e.repeat || t.closest?.("input, button, select, textarea, label, canvas, [role=slider]")) return;
    e.preventDefault();
    if (!$("play").disabled) togglePlay();
  });
}

function applyAddress() {
  const problems = state.controls.applyAddress(location.hash);
  message(problems.length ? `The address's settings: ${problems.join("; ")}; the rest is applied.` : "");
}

async function start() {
  if (!window.isSecureContext || typeof AudioWorkletNode === "undefined")
    throw new Error("it needs audio worklets, which browsers give only to secure pages: " +
                    "open it from http://127.0.0.1 (scripts/serve-web.sh) or https, not from a file");
  await loadCore();
  state.controls = new Controls(controlsHost);
  setUpMaterial();
  setUpPlayer();
  spectrogram = new Spectrogram($("spectrogram"));
  waveform = new Waveform($("waveform"), seek);
  meter = new Meter();
  onResize([$("response"), $("spectrogram")], () => {
    spectrogram.layout();
    state.responseKey = "";
  });
  if (location.hash) applyAddress();
  addEventListener("hashchange", applyAddress);
  useMaterial(builtInMaterial());
  $("page").disabled = false;
  requestAnimationFrame(frame);
  document.documentElement.dataset.ready = "true";
}

const ready = start();
ready.catch((error) => message(`The phaser could not start: ${error.message}`));

window.phaser = Object.freeze({
  ready,
  params: phaserParams,
  presets: phaserPresets,
  levels: levelPolicy,
  // Renders { channels, sampleRate, params, gain (dB, default 0) } as phaser-render does.
  render: (request) => renderOffline(request),
  applied,
  // The sweep value the response shows: the playing processor's, reported tens of times a second.
  sweepPosition: () => state.sweepPos,
  // The material the page plays and renders: its name, rate and channels (copies).
  material: () =>
    state.material && { name: state.material.name, sampleRate: state.material.sampleRate,
                        channels: state.material.channels.map((c) => c.slice()) },
  play: () => togglePlay(),
  position,
  seek,
  openFile,
});
