// The page in a real browser: headless chromium driven by playwright-core, the
// site served on 127.0.0.1 by this script. Checks that the page loads without a
// console error, that window.phaser.render gives the bits phaser-render gives
// (--format float) on the same float input, that the controls apply clamped
// values to the running processor, that bad files get their message, and takes
// the page's screenshot.
//   node browser_test.mjs --site DIR --render PHASER_RENDER [--screenshot PNG]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { launchBrowser, serveSite } from "./harness.mjs";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));
if (!args.site || !args.render) {
  console.error("usage: browser_test.mjs --site DIR --render PHASER_RENDER [--screenshot PNG]");
  process.exit(2);
}
const { encodeFloatWav, decodeFloatWav } = await import(pathToFileURL(path.join(args.site, "wav.js")));

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
}

// A test signal: noise, a rising sine, samples beyond full scale and not numbers,
// then silence long enough for the memories to fall into subnormal values. Its
// length is no multiple of a render quantum nor of phaser-render's passes.
function testSignal(channels, rate) {
  const sound = Math.round(rate * 0.8), length = sound + Math.round(rate * 0.5) + 37;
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

const optionOf = (symbol) => `--${symbol.replace(/_/g, "-")}`;

function phaserRender(dir, channels, rate, params) {
  const input = path.join(dir, "in.wav"), output = path.join(dir, "out.wav");
  fs.writeFileSync(input, Buffer.from(encodeFloatWav(channels, rate)));
  const options = Object.entries(params).flatMap(([symbol, value]) => [optionOf(symbol), String(value)]);
  execFileSync(args.render, [input, output, "--format", "float", "--quiet", ...options], { stdio: ["ignore", "ignore", "pipe"] });
  const result = decodeFloatWav(new Uint8Array(fs.readFileSync(output)));
  if (result.sampleRate !== rate) throw new Error(`phaser-render wrote ${result.sampleRate} Hz for ${rate}`);
  return result.channels;
}

// Where two renders first differ, bit for bit, and how many samples do.
function difference(page, native, other = "phaser-render") {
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

const renderCases = [
  { name: "mono, 44.1 kHz, defaults", channels: 1, rate: 44100, params: {} },
  { name: "stereo, 44.1 kHz, defaults", channels: 2, rate: 44100, params: {} },
  { name: "stereo, 96 kHz, other settings", channels: 2, rate: 96000,
    params: { feedback: 0.95, rate: 0.5, range: 2, base_freq: 400, mix: 0.6 } },
  { name: "mono, 96 kHz, every parameter at a bound", channels: 1, rate: 96000,
    params: { feedback: 1, rate: 4, range: 0.01, base_freq: 20000, mix: 1 } },
  { name: "stereo, 44.1 kHz, values beyond the bounds (clamped)", channels: 2, rate: 44100,
    params: { feedback: 1.5, rate: 9, range: 0, base_freq: 5, mix: -1 } },
];

// The module stands alone: it imports nothing, so node and any browser load it
// with a bare WebAssembly.instantiate, and the worklet needs no glue.
{
  const { module, instance } = await WebAssembly.instantiate(fs.readFileSync(path.join(args.site, "phaser.wasm")), {});
  const imports = WebAssembly.Module.imports(module).map((i) => `${i.module}.${i.name}`);
  check(imports.length === 0, `phaser.wasm imports nothing${imports.length ? `: ${imports.join(", ")}` : ""}`);
  check(instance.exports.phaser_wasm_param_count() === 5, "phaser.wasm loads in node and knows five parameters");
}

const server = await serveSite(args.site);
const browser = await launchBrowser();
const work = fs.mkdtempSync(path.join(os.tmpdir(), "phaser-web-"));
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 }, acceptDownloads: true });
  const consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("requestfailed", (r) => consoleErrors.push(`request failed: ${r.url()}`));
  const foreign = []; // nothing may come from anywhere but the site
  page.on("request", (r) => /^(data|blob):/.test(r.url()) || r.url().startsWith(server.url) || foreign.push(r.url()));
  await page.goto(server.url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true" || document.getElementById("message").textContent, null, { timeout: 20000 });
  check(await page.evaluate(() => document.documentElement.dataset.ready === "true"),
    `the page starts (message: "${await page.textContent("#message")}")`);
  // The controls say what phaser-render's help says, both from the module's table.
  const help = execFileSync(args.render, ["--help"], { encoding: "utf8" });
  const controls = await page.$$eval("#controls .control", (all) => all.map((c) => ({
    symbol: c.dataset.symbol, label: c.querySelector("label").textContent, unit: c.querySelector(".unit").textContent,
    bounds: c.querySelector(".bounds").textContent, shown: c.querySelector("output").textContent,
    number: c.querySelector("input[type=number]").value })));
  check(controls.length === 5, `five controls, found ${controls.length}`);
  for (const c of controls) {
    const line = help.split("\n").find((l) => l.trim().startsWith(`${optionOf(c.symbol)} `)) ?? "";
    const [, name, unit, lower, upper, initial] =
      line.trim().match(/ {2,}([^(]+) \((.+)\), (\S+) to (\S+), default (\S+)$/) ?? [];
    check(c.label === name && c.unit === unit && c.bounds === `${lower} to ${upper} ${unit}, default ${initial}` &&
          c.shown === initial && c.number === initial,
      `control ${c.symbol}: "${c.label}", ${c.bounds}, showing ${c.shown} (phaser-render: "${line.trim()}")`);
  }

  // Files the page cannot take: one message each, and the page keeps working.
  const longWav = Buffer.from(encodeFloatWav([new Float32Array(64)], 44100));
  longWav.writeUInt32LE(21 * 60 * 44100 * 4, 54); // data size of 21 minutes, body left short
  const badFiles = [
    { name: "noise.wav", buffer: Buffer.from("this is not audio at all, only text in a file"), says: "cannot be decoded" },
    { name: "long.wav", buffer: longWav, says: "too long" },
  ];
  for (const bad of badFiles) {
    await page.setInputFiles("#file", { name: bad.name, mimeType: "audio/wav", buffer: bad.buffer });
    await page.waitForFunction(() => document.getElementById("message").textContent !== "", null, { timeout: 10000 });
    const shown = await page.textContent("#message");
    check(shown.includes(bad.name) && shown.includes(bad.says), `${bad.name}: message "${shown}"`);
    check((await page.textContent("#material-name")).startsWith("built-in"), `${bad.name}: the material is kept`);
    await page.evaluate(() => { document.getElementById("message").textContent = ""; });
  }
  // Files the page can take are decoded at their own rate, nothing resampled:
  // WAV, and FLAC and Ogg Vorbis written by phaser-render (libsndfile).
  const toneDir = fs.mkdtempSync(path.join(work, "tone-"));
  const tone = (rate) => testSignal(1, rate).map((x) => x.map((v) => (Number.isFinite(v) ? v * 0.5 : 0)));
  const goodFiles = [
    { name: "tone.wav", rate: 22050, bytes: Buffer.from(encodeFloatWav(tone(22050), 22050)) },
    ...[["tone.flac", 96000, "pcm16"], ["tone.ogg", 32000, "float"]].map(([name, rate, format]) => {
      fs.writeFileSync(path.join(toneDir, "in.wav"), Buffer.from(encodeFloatWav(tone(rate), rate)));
      execFileSync(args.render, [path.join(toneDir, "in.wav"), path.join(toneDir, name), "--quiet", "--format", format]);
      return { name, rate, bytes: fs.readFileSync(path.join(toneDir, name)) };
    }),
  ];
  for (const good of goodFiles) {
    await page.setInputFiles("#file", { name: good.name, mimeType: "application/octet-stream", buffer: good.bytes });
    await page.waitForFunction((name) => document.getElementById("material-name").textContent.startsWith(name) ||
      document.getElementById("message").textContent, good.name, { timeout: 10000 });
    const shown = await page.textContent("#material-name");
    check(shown.includes(`mono, ${good.rate} Hz`) && !(await page.textContent("#message")),
      `${good.name}: "${shown}" ${await page.textContent("#message")}`);
  }
  await page.click("#builtin");

  // Controls: a typed value beyond the bounds shows, and is, the clamped value;
  // the keyboard moves a slider; the playing processor has what was applied.
  await page.fill("#number-rate", "9");
  await page.press("#number-rate", "Enter");
  check(await page.textContent("#applied-rate") === "4", `rate 9 shows as applied "${await page.textContent("#applied-rate")}"`);
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("play").textContent === "Stop", null, { timeout: 10000 });
  await page.fill("#number-feedback", "0.25");
  await page.press("#number-feedback", "Enter");
  await page.focus("#slider-mix");
  await page.keyboard.press("ArrowLeft");
  const applied = await page.evaluate(() => window.phaser.applied());
  const mixShown = Number(await page.textContent("#applied-mix"));
  check(applied.rate === 4 && applied.feedback === 0.25, `the processor applied rate ${applied.rate}, feedback ${applied.feedback}`);
  check(mixShown < 0.8 && Math.fround(mixShown) === applied.mix,
    `ArrowLeft on the mix slider: shown ${mixShown}, processor ${applied.mix}`);
  // A changed value restarts the sweep at its bottom; the same value sent again
  // (typed differently) leaves it running, as in the plug-ins.
  const sweepAfter = async (number, text, ms) => {
    await page.fill(number, text);
    await page.press(number, "Enter");
    await page.waitForTimeout(ms);
    return page.evaluate(() => window.phaser.sweepPosition());
  };
  const slowStart = await sweepAfter("#number-rate", "0.01", 1000);
  const resent = await sweepAfter("#number-rate", "0.010", 1000);
  const changed = await sweepAfter("#number-rate", "0.02", 200);
  // Rising at 0.01 Hz over 4 octaves, the sweep grows by 2^(4 * 2 * 0.01) a second:
  // without a restart the second reading is higher by about that, not by half as much.
  const perSecond = 2 ** (4 * 2 * 0.01);
  check(resent > slowStart * Math.sqrt(perSecond) && changed < slowStart,
    `sweep ${slowStart} after rate 0.01, ${resent} after the same again, ${changed} after rate 0.02`);
  await page.fill("#number-feedback", "0.8");
  await page.press("#number-feedback", "Enter");
  await page.fill("#number-rate", "0.4");
  await page.press("#number-rate", "Enter");
  await page.waitForTimeout(4000); // the spectrogram fills
  if (args.screenshot) {
    await page.screenshot({ path: args.screenshot, fullPage: true });
    check(fs.statSync(args.screenshot).size > 10000, `screenshot ${args.screenshot}`);
  }
  await page.click("#play");

  // The download button: the whole material rendered offline, a 32-bit float WAV
  // equal to what phaser-render makes of the same material and settings.
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), page.click("#render")]);
  const downloaded = decodeFloatWav(new Uint8Array(fs.readFileSync(await download.path())));
  const material = await page.evaluate(() => {
    const m = window.phaser.material();
    return { sampleRate: m.sampleRate, bits: m.channels.map((c) => Array.from(new Uint32Array(c.buffer))) };
  });
  const settings = Object.fromEntries(Object.entries(await page.evaluate(() => window.phaser.applied()))
    .map(([symbol, value]) => [symbol, String(value)]));
  const materialChannels = material.bits.map((b) => new Float32Array(Uint32Array.from(b).buffer));
  const expected = phaserRender(work, materialChannels, material.sampleRate, settings);
  const downloadDiffers = downloaded.sampleRate !== material.sampleRate ? `rate ${downloaded.sampleRate}`
    : difference(downloaded.channels, expected);
  check(downloadDiffers === null, `download ${download.suggestedFilename()}${downloadDiffers ? `: ${downloadDiffers}` : ""}`);

  // The scripting entry against phaser-render, bit for bit.
  for (const c of renderCases) {
    const input = testSignal(c.channels, c.rate);
    const native = phaserRender(work, input, c.rate, c.params);
    // Samples cross into the page as bit patterns, so that nothing is lost on the way.
    const fromPage = await page.evaluate(async ({ bits, sampleRate, params }) => {
      const channels = bits.map((b) => new Float32Array(Uint32Array.from(b).buffer));
      const out = await window.phaser.render({ channels, sampleRate, params });
      return out.map((x) => Array.from(new Uint32Array(x.buffer, x.byteOffset, x.length)));
    }, { bits: input.map((x) => Array.from(new Uint32Array(x.buffer))), sampleRate: c.rate, params: c.params });
    const page32 = fromPage.map((bits) => new Float32Array(Uint32Array.from(bits).buffer));
    const differs = difference(page32, native);
    check(differs === null, `render ${c.name}${differs ? `: ${differs}` : ""}`);
  }

  // Bypassed, the processor gives the dry input at the same level: each sample
  // through the 32-bit domain and back (rounded to 2^-22, saturated at the
  // input limit, 1.5, a NaN as 0), computed here independently.
  const dryInput = testSignal(2, 44100);
  const dryBits = await page.evaluate(async (bits) => {
    const channels = bits.map((b) => new Float32Array(Uint32Array.from(b).buffer));
    const module = await WebAssembly.compile(await (await fetch("phaser.wasm")).arrayBuffer());
    const context = new OfflineAudioContext({ numberOfChannels: 2, length: channels[0].length, sampleRate: 44100 });
    await context.audioWorklet.addModule("phaser-processor.js");
    const buffer = context.createBuffer(2, channels[0].length, 44100);
    channels.forEach((c, i) => buffer.copyToChannel(c, i));
    const source = new AudioBufferSourceNode(context, { buffer });
    const node = new AudioWorkletNode(context, "phaser", { outputChannelCount: [2], channelCount: 2,
      channelCountMode: "explicit", channelInterpretation: "discrete",
      processorOptions: { module, channels: 2, params: [], bypass: true, reportsPerSecond: 0 } });
    source.connect(node).connect(context.destination);
    source.start(0);
    const out = await context.startRendering();
    return [0, 1].map((c) => Array.from(new Uint32Array(out.getChannelData(c).buffer)));
  }, dryInput.map((x) => Array.from(new Uint32Array(x.buffer))));
  const roundHalfEven = (v) => {
    const r = Math.round(v);
    return r - v === 0.5 && r % 2 !== 0 ? r - 1 : r;
  };
  const dryExpected = dryInput.map((x) => x.map((v) =>
    Number.isNaN(v) ? 0 : roundHalfEven(Math.max(-1.5, Math.min(1.5, v)) * 2 ** 22) / 2 ** 22));
  const dryDiffers = difference(dryBits.map((b) => new Float32Array(Uint32Array.from(b).buffer)), dryExpected,
    "the mapping computed here");
  check(dryDiffers === null, `bypass gives the dry input at the same level${dryDiffers ? `: ${dryDiffers}` : ""}`);

  check(foreign.length === 0, `nothing fetched from elsewhere${foreign.length ? `: ${foreign.join(" ")}` : ""}`);
  check(consoleErrors.length === 0, `no console error${consoleErrors.length ? `: ${consoleErrors.join(" | ")}` : ""}`);
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
if (failures.length) {
  console.error(`${failures.length} check(s) failed:\n  ${failures.join("\n  ")}`);
  process.exit(1);
}
console.log("all browser checks passed");
