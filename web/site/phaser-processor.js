// The phaser on the audio thread: the core's WebAssembly module, handed over
// compiled (a worklet cannot fetch), instantiated once per node. Each render
// quantum's float samples go through the core in the 32-bit domain and back,
// with the output gain applied there as phaser-render applies it. The settings
// given at the start are written as a host writes preferences; later changes
// arrive on the port and are applied at the start of the next quantum as the
// plug-ins apply a control change: clamped, stored and the sweep restarted at
// its bottom, when the clamped value differs from the one in force.
//
// A live voice (processorOptions.live) also measures its output's peaks for
// the meter and then limits it for the speakers; a render does neither, so its
// output is the core's. process() allocates nothing and logs nothing: its one
// message, the report, is a buffer made once and posted again.
import { levelPolicy, reportLayout as report, SafetyLimiter } from "./levels.js";

const quantum = 128;

class PhaserProcessor extends AudioWorkletProcessor {
  // Called on the audio thread when the page makes the node; everything the
  // node will need is made here (the core's instance, the views, the report).
  constructor(options) {
    super();
    const o = options.processorOptions;
    const core = new WebAssembly.Instance(o.module, {}).exports;
    if (core._initialize) core._initialize();
    core.phaser_wasm_init(sampleRate);
    for (const [index, value] of o.params) core.phaser_wasm_set_param(index, value);
    core.phaser_wasm_set_bypass(o.bypass ? 1 : 0);
    core.phaser_wasm_set_gain(o.gainDb ?? 0);
    this.core = core;
    this.channels = o.channels;
    this.count = core.phaser_wasm_param_count();
    // Writes waiting for the next quantum: value per parameter, and whether set.
    this.pending = new Float32Array(this.count);
    this.waiting = new Uint8Array(this.count);
    this.bypassWaiting = -1;
    this.gainWaiting = NaN;
    // Reports for the page's pictures and meter, tens a second, not one a quantum.
    this.reportEvery = o.reportsPerSecond > 0 ? Math.max(1, Math.round(sampleRate / quantum / o.reportsPerSecond)) : 0;
    this.untilReport = 0;
    this.report = new Float64Array(report.size);
    this.limiter = o.live ? new SafetyLimiter(sampleRate, levelPolicy) : null;
    this.views(quantum);
    this.port.onmessage = (event) => this.receive(event.data);
  }

  // Views of the core's I/O buffers, made again only if the quantum's size changes.
  views(frames) {
    const { core } = this;
    const memory = core.memory.buffer;
    this.frames = frames;
    this.inputs = [0, 1].map((c) => new Float32Array(memory, core.phaser_wasm_input(c), frames));
    this.outputs = [0, 1].map((c) => new Float32Array(memory, core.phaser_wasm_output(c), frames));
  }

  // Called on the audio thread between quanta, for each message the page posts:
  // it only notes what the next quantum applies (and answers queries), so that
  // every change lands on a quantum's edge.
  receive(message) {
    if (message.type === "param") {
      const { index, value } = message;
      if (!(index >= 0 && index < this.count)) return;
      this.pending[index] = value;
      this.waiting[index] = 1;
      // What will be stored, so that the page can show it at once.
      this.port.postMessage({ type: "applied", index, value: this.core.phaser_wasm_clamp(index, value) });
    } else if (message.type === "bypass") {
      this.bypassWaiting = message.on ? 1 : 0;
    } else if (message.type === "gain") {
      this.gainWaiting = message.db;
    } else if (message.type === "query") {
      // The values stored now; writes still waiting for their quantum are counted.
      const values = [];
      for (let i = 0; i < this.count; i++) values.push(this.core.phaser_wasm_get_param(i));
      const waiting = this.waiting.reduce((sum, w) => sum + w, 0);
      this.port.postMessage({ type: "values", values, waiting });
    }
  }

  applyWaiting() {
    const { core } = this;
    for (let i = 0; i < this.count; i++) {
      if (this.waiting[i]) {
        this.waiting[i] = 0;
        core.phaser_wasm_change_param(i, this.pending[i]);
      }
    }
    if (this.bypassWaiting >= 0) {
      core.phaser_wasm_set_bypass(this.bypassWaiting);
      this.bypassWaiting = -1;
    }
    if (!Number.isNaN(this.gainWaiting)) {
      core.phaser_wasm_set_gain(this.gainWaiting);
      this.gainWaiting = NaN;
    }
  }

  // The output's peak per channel and its samples at or beyond full scale, into the report.
  measure(output, frames) {
    const r = this.report;
    for (let c = 0; c < output.length && c < 2; c++) {
      const x = output[c];
      let peak = r[report.peak + c];
      for (let i = 0; i < frames; i++) {
        const v = Math.abs(x[i]);
        if (v > peak) peak = v;
        if (v >= 1) r[report.overs]++;
      }
      r[report.peak + c] = peak;
    }
  }

  // Called by the browser's audio thread once per render quantum, live or
  // offline; must not allocate, block, log or throw: the waiting writes, the
  // core, and for a live voice the meter's peaks and the limiter, then every so
  // often the one report. Returns true: the node lives as long as the page's graph.
  process(inputs, outputs) {
    const { core } = this;
    this.applyWaiting();
    const input = inputs[0];
    const output = outputs[0];
    const frames = output[0].length;
    if (frames !== this.frames) this.views(frames);
    const channels = this.channels;
    for (let c = 0; c < channels; c++) {
      // No input connected or playing gives silence; the sweep runs on.
      if (c < input.length) this.inputs[c].set(input[c]);
      else if (input.length === 1) this.inputs[c].set(input[0]);
      else this.inputs[c].fill(0);
    }
    core.phaser_wasm_process(frames, channels);
    for (let c = 0; c < output.length; c++) output[c].set(this.outputs[c < channels ? c : 0]);
    if (this.limiter) {
      this.measure(output, frames);
      this.limiter.process(output, output.length, frames);
    }
    if (this.reportEvery && --this.untilReport <= 0) {
      this.untilReport = this.reportEvery;
      const r = this.report;
      r[report.sweepPos] = core.phaser_wasm_sweep_pos();
      r[report.limiterGain] = this.limiter ? this.limiter.takeLowest() : 1;
      this.port.postMessage(r);
      r[report.peak] = r[report.peak + 1] = r[report.overs] = 0;
    }
    return true;
  }
}

registerProcessor("phaser", PhaserProcessor);
