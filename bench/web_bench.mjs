// The page's side of the web benchmark: one minute of 44.1 kHz stereo noise
// through window.phaser.render (an OfflineAudioContext and the worklet), and
// through the core's WebAssembly exports called directly on the page's main
// thread (no Web Audio), five runs each, medians in ns per value; and the same
// offline graph with a processor that only copies, which is Web Audio's share.
//   node bench/web_bench.mjs SITE_DIR [SECONDS]
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { launchBrowser, serveSite } = await import(path.join(here, "../web/test/harness.mjs"));
const [site, secondsText = "60"] = process.argv.slice(2);
if (!site) {
  console.error("usage: web_bench.mjs SITE_DIR [SECONDS]");
  process.exit(2);
}
const seconds = Number(secondsText);
const server = await serveSite(site);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  const result = await page.evaluate(async (seconds) => {
    const rate = 44100, frames = Math.round(seconds * rate);
    // The native side's noise, value for value.
    const left = new Float32Array(frames), right = new Float32Array(frames);
    let seed = 1;
    for (let i = 0; i < 2 * frames; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      (i & 1 ? right : left)[i >> 1] = 0.5 * (seed / 2147483648 - 1);
    }
    const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
    const checksum = (channels) => {
      let sum = 0;
      const bits = channels.map((c) => new Uint32Array(c.buffer, c.byteOffset, c.length));
      for (let f = 0; f < frames; f++) for (const b of bits) sum = (Math.imul(sum, 31) + b[f]) >>> 0;
      return sum.toString(16).padStart(8, "0");
    };
    const renders = [];
    let out;
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      out = await window.phaser.render({ channels: [left, right], sampleRate: rate });
      renders.push(((performance.now() - start) * 1e6) / (2 * frames));
    }
    // Web Audio's own share: the same graph with a processor that only copies.
    const copier = URL.createObjectURL(new Blob([`registerProcessor("copy", class extends AudioWorkletProcessor {
      process(inputs, outputs) {
        const input = inputs[0], output = outputs[0];
        for (let c = 0; c < output.length; c++) if (input[c]) output[c].set(input[c]);
        return true;
      }
    });`], { type: "text/javascript" }));
    const copies = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      const context = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: rate });
      await context.audioWorklet.addModule(copier);
      const buffer = context.createBuffer(2, frames, rate);
      buffer.copyToChannel(left, 0);
      buffer.copyToChannel(right, 1);
      const source = new AudioBufferSourceNode(context, { buffer });
      const node = new AudioWorkletNode(context, "copy", { outputChannelCount: [2], channelCount: 2,
        channelCountMode: "explicit", channelInterpretation: "discrete" });
      source.connect(node).connect(context.destination);
      source.start(0);
      const rendered = await context.startRendering();
      [0, 1].map((c) => rendered.getChannelData(c).slice());
      copies.push(((performance.now() - start) * 1e6) / (2 * frames));
    }
    // The exports alone, in blocks of a render quantum and of 16384 frames.
    const module = await WebAssembly.compile(await (await fetch("phaser.wasm")).arrayBuffer());
    const direct = {};
    for (const block of [128, 16384]) {
      const times = [];
      const outL = new Float32Array(frames), outR = new Float32Array(frames);
      for (let i = 0; i < 5; i++) {
        const core = new WebAssembly.Instance(module, {}).exports;
        core._initialize?.();
        core.phaser_wasm_init(rate);
        const m = core.memory.buffer;
        const inL = new Float32Array(m, core.phaser_wasm_input(0), block), inR = new Float32Array(m, core.phaser_wasm_input(1), block);
        const oL = new Float32Array(m, core.phaser_wasm_output(0), block), oR = new Float32Array(m, core.phaser_wasm_output(1), block);
        const start = performance.now();
        for (let f = 0; f < frames; f += block) {
          const n = Math.min(block, frames - f);
          inL.set(left.subarray(f, f + n));
          inR.set(right.subarray(f, f + n));
          core.phaser_wasm_process(n, 2);
          outL.set(oL.subarray(0, n), f);
          outR.set(oR.subarray(0, n), f);
        }
        times.push(((performance.now() - start) * 1e6) / (2 * frames));
      }
      direct[block] = { ns: median(times), checksum: checksum([outL, outR]) };
    }
    return { render: median(renders), renderChecksum: checksum(out), copy: median(copies), direct };
  }, seconds);
  console.log(`page, window.phaser.render (OfflineAudioContext, worklet): ${result.render.toFixed(2)} ns/value (median of 5), checksum ${result.renderChecksum}`);
  console.log(`page, the same render with a processor that only copies (Web Audio's share): ${result.copy.toFixed(2)} ns/value (median of 5)`);
  for (const [block, r] of Object.entries(result.direct))
    console.log(`page, WebAssembly exports on the main thread, ${block}-frame blocks: ${r.ns.toFixed(2)} ns/value (median of 5), checksum ${r.checksum}`);
} finally {
  await browser.close();
  server.close();
}
