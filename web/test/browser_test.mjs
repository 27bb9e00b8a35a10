// The page in a real browser: headless chromium driven by playwright-core, the
// site served on 127.0.0.1 by this script. Checks that the page loads without a
// console error, that window.phaser.render and the download give the bits
// phaser-render gives (--format float, --gain) on the same input, 16-bit files
// included, that the controls, presets, address, transport and meter do what
// they say, that bad files get their message, and takes the page's screenshots
// at desktop and phone width.
//   node browser_test.mjs --site DIR --render PHASER_RENDER [--screenshot PNG]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { launchBrowser, serveSite } from "./harness.mjs";
import { testSignal, sine, pcm16Wav, renderFile, difference, toBits, fromBits, scratch, optionOf } from "./fixtures.mjs";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));
if (!args.site || !args.render) {
  console.error("usage: browser_test.mjs --site DIR --render PHASER_RENDER [--screenshot PNG]");
  process.exit(2);
}
const site = (file) => import(pathToFileURL(path.join(args.site, file)));
const { encodeFloatWav, decodeFloatWav } = await site("wav.js");
const { SafetyLimiter, levelPolicy } = await site("levels.js");
const { responseDb, notches, peakOf } = await site("analysis.js");

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "phaser-web-"));
const file = scratch(work, "files");

// phaser-render's float output, as channels, for channels or an input file.
function phaserRender(input, rate, params = {}, gain = 0) {
  const from = typeof input === "string" ? input : file("in.wav");
  if (typeof input !== "string") fs.writeFileSync(from, Buffer.from(encodeFloatWav(input, rate)));
  const result = decodeFloatWav(new Uint8Array(renderFile(args.render, from, file("out.wav"), params, gain)));
  if (result.sampleRate !== rate) throw new Error(`phaser-render wrote ${result.sampleRate} Hz for ${rate}`);
  return result.channels;
}

// ---- Outside the browser ---------------------------------------------------------------

// The module stands alone: it imports nothing, so node and any browser load it
// with a bare WebAssembly.instantiate, and the worklet needs no glue.
{
  const { module, instance } = await WebAssembly.instantiate(fs.readFileSync(path.join(args.site, "phaser.wasm")), {});
  const imports = WebAssembly.Module.imports(module).map((i) => `${i.module}.${i.name}`);
  check(imports.length === 0, `phaser.wasm imports nothing${imports.length ? `: ${imports.join(", ")}` : ""}`);
  check(instance.exports.phaser_wasm_param_count() === 5, "phaser.wasm loads in node and knows five parameters");
}

// The safety limiter keeps a loud sound at its ceiling and leaves a quieter one alone.
{
  const limiter = new SafetyLimiter(48000);
  const loud = sine(2, 48000, 440, 4, 0.5).map((x) => x.slice());
  const quiet = sine(2, 48000, 440, 0.5, 1).map((x) => x.slice());
  limiter.process(loud, 2, loud[0].length);
  const peak = Math.max(...loud.map((x) => x.reduce((m, v) => Math.max(m, Math.abs(v)), 0)));
  const after = new SafetyLimiter(48000);
  const untouched = quiet.map((x) => x.slice());
  after.process(untouched, 2, untouched[0].length);
  check(peak <= levelPolicy.limiterCeiling * (1 + 2 ** -23) && peak > 0.9 * levelPolicy.limiterCeiling &&
        difference(untouched, quiet, "the input") === null,
    `limiter: a sine at 4 peaks at ${peak} (ceiling ${levelPolicy.limiterCeiling}); one at 0.5 passes unchanged`);
}

// ---- The page ------------------------------------------------------------------------------

const server = await serveSite(args.site);
const browser = await launchBrowser();

async function openPage(viewport, hash = "", deviceScaleFactor = 1) {
  const page = await browser.newPage({ viewport, deviceScaleFactor, acceptDownloads: true });
  page.consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && page.consoleErrors.push(m.text()));
  page.on("pageerror", (e) => page.consoleErrors.push(String(e)));
  page.on("requestfailed", (r) => page.consoleErrors.push(`request failed: ${r.url()}`));
  page.foreign = []; // nothing may come from anywhere but the site
  page.on("request", (r) => /^(data|blob):/.test(r.url()) || r.url().startsWith(server.url) || page.foreign.push(r.url()));
  await page.goto(server.url + hash);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true" ||
    document.getElementById("message").textContent, null, { timeout: 20000 });
  check(await page.evaluate(() => document.documentElement.dataset.ready === "true"),
    `the page starts at ${viewport.width} px (message: "${await page.textContent("#message")}")`);
  return page;
}

const enter = async (page, id, text) => {
  await page.fill(id, text);
  await page.press(id, "Enter");
};

// Opens a file on the page; resolves to what the material line or its message says.
async function openFile(page, name, buffer) {
  await page.evaluate(() => {
    document.getElementById("material-message").textContent = "";
    document.getElementById("material-name").textContent = "";
  });
  await page.setInputFiles("#file", { name, mimeType: "application/octet-stream", buffer });
  await page.waitForFunction((n) => document.getElementById("material-name").textContent.startsWith(n) ||
    document.getElementById("material-message").textContent, name, { timeout: 10000 });
  return { shown: await page.textContent("#material-name"), said: await page.textContent("#material-message") };
}

// The download button's file, and phaser-render's render of `input` (a file, or
// the page's material) with the settings the page applied.
async function downloadAndRender(page, input) {
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), page.click("#render")]);
  const downloaded = decodeFloatWav(new Uint8Array(fs.readFileSync(await download.path())));
  const settings = Object.fromEntries(Object.entries(await page.evaluate(() => window.phaser.applied()))
    .map(([symbol, value]) => [symbol, String(value)]));
  const material = await page.evaluate(() => {
    const m = window.phaser.material();
    return { sampleRate: m.sampleRate, bits: m.channels.map((c) => Array.from(new Uint32Array(c.buffer))) };
  });
  const expected = phaserRender(input ?? fromBits(material.bits), material.sampleRate, settings);
  const differs = downloaded.sampleRate !== material.sampleRate ? `rate ${downloaded.sampleRate}`
    : difference(downloaded.channels, expected);
  return { name: download.suggestedFilename(), differs };
}

// The controls say what phaser-render's help says, both from the module's table
// (the help may add a note after the default).
async function checkControls(page) {
  const help = execFileSync(args.render, ["--help"], { encoding: "utf8" });
  const controls = await page.$$eval("#controls .control", (all) => all.map((c) => ({
    symbol: c.dataset.symbol, title: c.querySelector("label").title, bounds: c.querySelector(".bounds").textContent,
    shown: c.querySelector("output").textContent, number: c.querySelector("input[type=number]").value })));
  check(controls.length === 5, `five controls, found ${controls.length}`);
  for (const c of controls) {
    const line = help.split("\n").find((l) => l.trim().startsWith(`${optionOf(c.symbol)} `)) ?? "";
    const [, name, unit, lower, upper, initial] =
      line.trim().match(/ {2,}([^(]+) \((.+)\), (\S+) to (\S+), default ([^;\s]+)(?:; .*)?$/) ?? [];
    const [factor, shownUnit] = unit === "fraction" ? [100, "%"] : [1, unit];
    const at = (v) => { // the shortest text of the float shown
      const f = Math.fround(Number(v) * factor);
      for (let digits = 1; ; digits++) if (Math.fround(Number(f.toPrecision(digits))) === f) return String(Number(f.toPrecision(digits)));
    };
    check(c.title.startsWith(`${name}, script key ${c.symbol}`) &&
          c.bounds === `${at(lower)} to ${at(upper)} ${shownUnit}, default ${at(initial)} ${shownUnit}` &&
          c.shown === `${at(initial)} ${shownUnit}` && c.number === at(initial),
      `control ${c.symbol}: ${c.bounds}, showing ${c.shown} (phaser-render: "${line.trim()}")`);
  }
}

// A screen reader hears each slider's value with its unit: its value is the
// value shown (for a geometric slider, that of the ARIA slider around its
// positions), its name has the unit, and it is described by the value applied.
async function checkAccessibility(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  const sliders = nodes.filter((n) => n.role?.value === "slider" && !n.ignored);
  for (const symbol of ["feedback", "range", "rate", "base_freq", "gain"]) {
    const label = await page.textContent(`#label-${symbol}`);
    const applied = await page.textContent(`#applied-${symbol}`);
    const node = sliders.find((n) => n.name?.value === label);
    const described = node?.description?.value ?? "";
    const [number, unit] = applied.split(" ");
    check(described.startsWith(applied) && /\d (%|Hz|dB|octaves)$/.test(applied) && label.endsWith(`(${unit})`) &&
          String(node?.value?.value) === number,
      `accessibility: slider "${label}" of value ${node?.value?.value} is described as "${described}"`);
  }
  await cdp.detach();
}

async function checkFiles(page) {
  const long = Buffer.from(encodeFloatWav([new Float32Array(64)], 44100));
  long.writeUInt32LE(21 * 60 * 44100 * 4, 54); // data size of 21 minutes, body left short
  const lowRate = Buffer.from(encodeFloatWav([new Float32Array(2000)], 2000));
  const tone = (rate) => testSignal(1, rate).map((x) => x.map((v) => (Number.isFinite(v) ? v * 0.5 : 0)));
  const made = (name, rate, format) => {
    fs.writeFileSync(file("tone-in.wav"), Buffer.from(encodeFloatWav(tone(rate), rate)));
    execFileSync(args.render, [file("tone-in.wav"), file(name), "--quiet", "--format", format]);
    return fs.readFileSync(file(name));
  };
  const flac = made("tone.flac", 96000, "pcm16");
  const cases = [
    { name: "noise.wav", bytes: Buffer.from("this is not audio at all, only text in a file"), says: "cannot be decoded" },
    { name: "long.wav", bytes: long, says: "too long" },
    { name: "cut.flac", bytes: flac.subarray(0, Math.floor(flac.length / 3)), says: "cut short" },
    { name: "low.wav", bytes: lowRate, says: "2000 Hz" },
    { name: "empty.wav", bytes: Buffer.from(encodeFloatWav([new Float32Array(0)], 44100)), says: "no samples" },
    { name: "three.wav", bytes: Buffer.from(encodeFloatWav([0, 1, 2].map(() => new Float32Array(8)), 44100)),
      says: "has 3 channels; only mono and stereo are supported" },  // phaser-render's words
    { name: "tone.wav", bytes: Buffer.from(encodeFloatWav(tone(22050), 22050)), shows: "mono, 22050 Hz, 1.3 s" },
    { name: "tone.flac", bytes: flac, shows: "mono, 96000 Hz, 1.3 s" },
    { name: "tone.ogg", bytes: made("tone.ogg", 32000, "float"), shows: "mono, 32000 Hz" },
    { name: "tone.aiff", bytes: made("tone.aiff", 48000, "pcm24"), shows: "mono, 48000 Hz, 1.3 s" },
    { name: "short.wav", bytes: Buffer.from(encodeFloatWav([new Float32Array(2352)], 48000)), shows: "0.049 s" },
    { name: "tone4k.wav", bytes: Buffer.from(encodeFloatWav(tone(4000), 4000)), shows: "mono, 4000 Hz",
      says: "at 4000 Hz (below 8000) the sweep moves in coarse steps" },
    { name: "gaps.wav", bytes: Buffer.from(encodeFloatWav([Float32Array.of(0.5, NaN, 0, NaN, 1.5)], 44100)),
      shows: "mono, 44100 Hz", says: "2 input samples were not a number and were taken as 0" },
    { name: "loud.wav", bytes: Buffer.from(encodeFloatWav([Float32Array.of(2, -1.5, -Infinity, 1.25)], 44100)),
      shows: "mono, 44100 Hz", says: "2 input samples beyond 1.5 (+3.5 dBFS) were clipped to it" },
  ];
  for (const c of cases) {
    const { shown, said } = await openFile(page, c.name, c.bytes);
    if (!c.shows) check(said.includes(c.name) && said.includes(c.says) && shown.startsWith("built-in"),
      `${c.name}: "${said}", the material kept`);
    else check(shown.startsWith(c.name) && shown.includes(c.shows) && (c.says ? said.includes(c.says) : !said),
      `${c.name}: "${shown}" ${said}`);
    if (c.says) await page.click("#builtin");
  }
}

// 16-bit files (WAV, FLAC, AIFF) rendered on the page equal phaser-render's
// renders of the same files, and their downloads are named after them.
async function checkExactFiles(page) {
  const wav = pcm16Wav(testSignal(2, 44100, 0.3).map((x) => x.map((v) => v * 1.2)), 44100);
  fs.writeFileSync(file("mono22k.wav"), pcm16Wav(testSignal(1, 22050, 0.3), 22050));
  for (const type of ["flac", "aiff"])
    execFileSync(args.render, [file("mono22k.wav"), file(`mono22k.${type}`), "--quiet", "--format", "pcm16", "--gain", "6"]);
  fs.writeFileSync(file("stereo.wav"), wav);
  for (const [name, expectName] of [["stereo.wav", "stereo-phased.wav"], ["mono22k.wav", "mono22k-phased.wav"],
                                    ["mono22k.flac", "mono22k-flac-phased.wav"], ["mono22k.aiff", "mono22k-aiff-phased.wav"]]) {
    await openFile(page, name, fs.readFileSync(file(name)));
    const { name: got, differs } = await downloadAndRender(page, file(name));
    check(differs === null && got === expectName, `16-bit ${name} rendered on the page: ${got}${differs ? `: ${differs}` : ""}`);
  }
  await page.click("#builtin");
}

async function checkTyping(page) {
  await enter(page, "#number-rate", "9");
  check(await page.textContent("#applied-rate") === "4 Hz" && await page.inputValue("#number-rate") === "4",
    `rate 9 shows as applied "${await page.textContent("#applied-rate")}", typed box "${await page.inputValue("#number-rate")}"`);
  await page.fill("#number-rate", "");
  await page.type("#number-rate", "1e");
  await page.press("#number-rate", "Enter");
  const note = await page.textContent("#note-rate");
  check(note.includes("not a number") && await page.inputValue("#number-rate") === "4",
    `"1e" typed for the rate: "${note}", beside the control`);
}

async function checkPlaying(page) {
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("play").textContent === "Stop", null, { timeout: 10000 });
  await enter(page, "#number-feedback", "25");
  await page.focus("#slider-mix");
  await page.keyboard.press("ArrowLeft");
  const applied = await page.evaluate(() => window.phaser.applied());
  const mixShown = parseFloat(await page.textContent("#applied-mix"));
  check(applied.rate === 4 && applied.feedback === 0.25, `the processor applied rate ${applied.rate}, feedback ${applied.feedback}`);
  check(mixShown < 80 && Math.abs(mixShown / 100 - applied.mix) < 0.001,
    `ArrowLeft on the mix slider: shown ${mixShown} %, processor ${applied.mix}`);
  await page.focus("#slider-base_freq");
  await page.keyboard.press("PageDown");
  const lowered = (await page.evaluate(() => window.phaser.applied())).base_freq;
  const baseShown = await page.getAttribute("#slider-base_freq", "aria-valuenow");
  check(lowered < 200 && Math.abs(Number(baseShown) - lowered) / lowered < 0.005,
    `Page Down on the base frequency slider: ${baseShown} Hz to screen readers, processor ${lowered}`);
  // A changed value restarts the sweep at its bottom; the same value sent again
  // (typed differently) leaves it running, as in the plug-ins.
  const sweepAfter = async (text, ms) => {
    await enter(page, "#number-rate", text);
    await page.waitForTimeout(ms);
    return page.evaluate(() => window.phaser.sweepPosition());
  };
  const slowStart = await sweepAfter("0.01", 1000);
  const resent = await sweepAfter("0.010", 1000);
  const changed = await sweepAfter("0.02", 200);
  // Rising at 0.01 Hz over 4 octaves, the sweep grows by 2^(4 * 2 * 0.01) a second:
  // without a restart the second reading is higher by about that, not by half as much.
  const perSecond = 2 ** (4 * 2 * 0.01);
  check(resent > slowStart * Math.sqrt(perSecond) && changed < slowStart,
    `sweep ${slowStart} after rate 0.01, ${resent} after the same again, ${changed} after rate 0.02`);
  await enter(page, "#number-feedback", "99");
  const warning = await page.textContent("#note-feedback");
  check(warning.includes("rings on"), `feedback 99 %: "${warning}"`);
  // A preset applies its values, and the address then holds them.
  await page.selectOption("#preset", "deep-jet");
  const preset = await page.evaluate(() => window.phaser.presets.find((p) => p.slug === "deep-jet").values);
  const afterPreset = await page.evaluate(() => window.phaser.applied());
  const address = await page.evaluate(() => location.hash);
  check(Object.entries(preset).every(([s, v]) => afterPreset[s] === Math.fround(v)) && address.includes("feedback=0.95"),
    `preset "deep-jet": applied ${JSON.stringify(afterPreset)}, address ${address}`);
  // Seeking: a click three quarters along the waveform.
  const box = await page.locator("#waveform").boundingBox();
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  const at = await page.evaluate(() => window.phaser.position());
  check(at >= 4.4 && at < 4.9, `a click at three quarters of the 6 s waveform plays from ${at} s`);
  await page.waitForTimeout(2500); // the spectrogram fills
}

// A file opened while playing plays on; the meter reads its known level after
// the gain; overs light the clip light and start the limiter.
async function checkMeter(page) {
  const level = -12, gain = -6;
  const wav = Buffer.from(encodeFloatWav(sine(2, 48000, 1000, 10 ** (level / 20), 2), 48000));
  await openFile(page, "sine.wav", wav);
  const playsOn = await page.waitForFunction(() => document.getElementById("play").getAttribute("aria-pressed") === "true",
    null, { timeout: 5000 }).then(() => true, () => false);
  check(playsOn, "a file opened while playing plays on");
  await page.check("#bypass");
  await enter(page, "#number-gain", String(gain));
  await page.waitForTimeout(levelPolicy.holdSeconds * 1000 + 300); // the louder sound before falls out of the hold
  const shown = await page.textContent("#peak");
  const db = Number(shown.replace("\u2212", "-").split(" ")[0]);
  check(Math.abs(db - (level + gain)) <= 0.5, `meter on a ${level} dBFS sine at ${gain} dB gain: "${shown}"`);
  await enter(page, "#number-gain", "24");
  await page.waitForTimeout(600);
  const clip = await page.getAttribute("#clip", "aria-pressed"), limiter = await page.textContent("#limiter");
  check(clip === "true" && limiter.startsWith("Limiter"), `+24 dB: clip light ${clip}, "${limiter}"`);
  await page.click("#play");
  await page.uncheck("#bypass");
  await enter(page, "#number-gain", "0");
  await checkCycle(page);
  await page.click("#builtin");
}

async function checkRenders(page) {
  const renderCases = [
    { name: "mono, 44.1 kHz, defaults", channels: 1, rate: 44100, params: {} },
    { name: "stereo, 44.1 kHz, defaults", channels: 2, rate: 44100, params: {} },
    { name: "stereo, 96 kHz, other settings", channels: 2, rate: 96000,
      params: { feedback: 0.95, rate: 0.5, range: 2, base_freq: 400, mix: 0.6 } },
    { name: "mono, 96 kHz, every parameter at a bound", channels: 1, rate: 96000,
      params: { feedback: 1, rate: 4, range: 0.01, base_freq: 20000, mix: 1 } },
    { name: "stereo, 44.1 kHz, values beyond the bounds (clamped)", channels: 2, rate: 44100,
      params: { feedback: 1.5, rate: 9, range: 0, base_freq: 5, mix: -1 } },
    { name: "stereo, 48 kHz, gain -6 dB", channels: 2, rate: 48000, params: {}, gain: -6 },
    { name: "mono, 44.1 kHz, gain +3.7 dB", channels: 1, rate: 44100, params: { feedback: 0.5 }, gain: 3.7 },
    { name: "stereo, 44.1 kHz, input peaking at +6 dBFS", channels: 2, rate: 44100, params: {}, scale: 2 / 0.7 },
  ];
  let loudest = 0;
  for (const c of renderCases) {
    const input = testSignal(c.channels, c.rate).map((x) => x.map((v) => v * (c.scale ?? 1)));
    const native = phaserRender(input, c.rate, c.params, c.gain ?? 0);
    const fromPage = await page.evaluate(async ({ bits, sampleRate, params, gain }) => {
      const channels = bits.map((b) => new Float32Array(Uint32Array.from(b).buffer));
      const out = await window.phaser.render({ channels, sampleRate, params, gain });
      return out.map((x) => Array.from(new Uint32Array(x.buffer, x.byteOffset, x.length)));
    }, { bits: toBits(input), sampleRate: c.rate, params: c.params, gain: c.gain ?? 0 });
    const differs = difference(fromBits(fromPage), native);
    check(differs === null, `render ${c.name}${differs ? `: ${differs}` : ""}`);
    if (c.scale) loudest = Math.max(...fromBits(fromPage).map((x) => x.reduce((m, v) => Math.max(m, Math.abs(v)), 0)));
  }
  check(loudest > 1, `the render keeps what lies beyond full scale: its peak is ${loudest}`);
  const refusals = [
    [{ params: { feedback: NaN } }, "params.feedback: a finite number, not NaN"],
    [{ params: { rate: Infinity } }, "params.rate: a finite number, not Infinity"],
    [{ params: { mix: "0.5" } }, 'params.mix: a finite number, not "0.5"'],
    [{ params: { depth: 1 } }, 'unknown parameter "depth"'],
    [{ gain: NaN }, "gain: a number of dB"],
    [{ sampleRate: 2000 }, "sampleRate: a number of samples per second from 3000"],
  ];
  for (const [request, says] of refusals) {
    const said = await page.evaluate((r) => window.phaser.render({ channels: [new Float32Array(4)], sampleRate: 44100, ...r })
      .then(() => "rendered", (error) => error.message), request);
    check(said.includes(says), `a render of ${JSON.stringify(request)} refused: "${said}"`);
  }
}

// The page's stereo curve and its words against the FFT of impulses rendered
// through the real stereo path (a sweep over a hundredth of an octave barely
// moves): the notches of a centred sound within a bin, and the crosstalk's peak.
async function checkStereoResponse(page) {
  const params = { feedback: 0, range: 0.01, base_freq: 500, mix: 0.5 };
  await page.click("#builtin");
  await page.evaluate((values) => {
    location.hash = Object.entries(values).map(([k, v]) => `${k}=${v}`).join("&");
  }, params);
  await page.waitForTimeout(300);
  const said = await page.textContent("#notches");
  const length = 8192, rate = 44100;
  const impulse = (left, right) => [0, 1].map((c) => Float32Array.from({ length }, (_, i) => (i === 0 ? [left, right][c] : 0)));
  const through = async (channels) => fromBits(await page.evaluate(async ({ bits, params }) => {
    const channels = bits.map((b) => new Float32Array(Uint32Array.from(b).buffer));
    const out = await window.phaser.render({ channels, sampleRate: 44100, params });
    return out.map((x) => Array.from(new Uint32Array(x.buffer, x.byteOffset, x.length)));
  }, { bits: toBits(channels), params }));
  const centred = responseDb((await through(impulse(1, 1)))[0]);
  const crosstalk = peakOf(responseDb((await through(impulse(1, 0)))[1]), rate);
  const measured = notches(centred, rate);
  const [, list = "", cross = "NaN"] = said.match(/has notches at ([^;]*); .* up to (\S+) dB/) ?? [];
  const shown = list.split(", ").map((t) => parseFloat(t));
  const bin = rate / length;
  check(shown.length === measured.length && shown.every((hz, i) => Math.abs(hz - measured[i]) <= bin + 1) &&
        Math.abs(Number(cross.replace("\u2212", "-")) - crosstalk.db) <= 0.5,
    `stereo response: "${said}"; the rendered stereo path has notches at ${measured.map(Math.round).join(", ")} Hz ` +
    `and crosstalk up to ${crosstalk.db.toFixed(1)} dB`);
}

// Beside the rate, the sweep's true cycle: at 48 kHz, 0.01 Hz over one octave
// takes about 123.8 s, and over a tenth of an octave the sweep does not move.
async function checkCycle(page) {
  await enter(page, "#number-range", "1");
  await enter(page, "#number-rate", "0.01");
  await page.waitForTimeout(500);
  const slow = await page.textContent("#cycle-rate");
  await enter(page, "#number-range", "0.1");
  await page.waitForTimeout(500);
  const still = await page.textContent("#cycle-rate");
  const seconds = parseFloat(slow.match(/takes (\S+) s/)?.[1]);
  check(Math.abs(seconds - 123.8) < 0.5 && still.includes("does not move"), `cycle: "${slow}" and "${still}"`);
}

// Bypassed, the processor gives the dry input at the same level: each sample
// through the 32-bit domain and back (rounded to 2^-22, saturated at the
// input limit, 1.5, a NaN as 0), computed here independently.
async function checkBypass(page) {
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
  }, toBits(dryInput));
  const roundHalfEven = (v) => {
    const r = Math.round(v);
    return r - v === 0.5 && r % 2 !== 0 ? r - 1 : r;
  };
  const dryExpected = dryInput.map((x) => x.map((v) =>
    Number.isNaN(v) ? 0 : roundHalfEven(Math.max(-1.5, Math.min(1.5, v)) * 2 ** 22) / 2 ** 22));
  const dryDiffers = difference(fromBits(dryBits), dryExpected, "the mapping computed here");
  check(dryDiffers === null, `bypass gives the dry input at the same level${dryDiffers ? `: ${dryDiffers}` : ""}`);
}

// Nothing wider than a phone, and an address with settings applied as it says.
async function checkPhone() {
  const page = await openPage({ width: 390, height: 844 }, "#feedback=0.9&rate=0.5&base_freq=300&gain=-3", 2);
  const applied = await page.evaluate(() => window.phaser.applied());
  check(applied.feedback === Math.fround(0.9) && applied.rate === 0.5 && applied.base_freq === 300 &&
        await page.textContent("#applied-gain") === "-3 dB",
    `the address's settings applied: ${JSON.stringify(applied)}, gain ${await page.textContent("#applied-gain")}`);
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  check(widths[0] <= widths[1], `no horizontal scroll at 390 px: the page is ${widths[0]} px wide`);
  await page.waitForTimeout(200); // a frame for the pictures
  const canvases = await page.$$eval("canvas", (all) => all.map((c) => [c.id, c.width, c.clientWidth, c.height, c.clientHeight]));
  check(canvases.every(([, w, cw, h, ch]) => w === 2 * cw && h === 2 * ch && cw <= 390),
    `canvases sized to their box at twice the pixels: ${canvases.map(([id, w, cw]) => `${id} ${w}/${cw}`).join(", ")}`);
  if (args.screenshot)
    await page.screenshot({ path: args.screenshot.replace(/\.png$/, "-phone.png"), fullPage: true, scale: "css" });
  return page;
}

// Opened as a file, the page says how to open it and nothing looks usable.
async function checkOpenedAsFile() {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(path.join(args.site, "index.html")).href);
  const said = await page.textContent("#message");
  const disabled = await page.evaluate(() => document.getElementById("page").disabled &&
    document.getElementById("position-rate").value === document.getElementById("position-rate").getAttribute("value"));
  check(said.includes("must be served") && disabled, `opened as a file: "${said}", controls disabled at their defaults`);
  await page.close();
}

const pages = [];
try {
  const page = await openPage({ width: 1280, height: 1000 });
  pages.push(page);
  await checkControls(page);
  await checkAccessibility(page);
  await checkFiles(page);
  await checkExactFiles(page);
  await checkTyping(page);
  await checkPlaying(page);
  if (args.screenshot) {
    await page.click("#clip"); // lit by the ringing at 99 % feedback; the picture shows the preset after it
    await page.screenshot({ path: args.screenshot, fullPage: true });
    check(fs.statSync(args.screenshot).size > 10000, `screenshot ${args.screenshot}`);
  }
  await checkMeter(page);
  const download = await downloadAndRender(page);
  check(download.differs === null && download.name === "built-in-phased.wav",
    `download ${download.name}${download.differs ? `: ${download.differs}` : ""}`);
  await checkRenders(page);
  await checkBypass(page);
  await checkStereoResponse(page);
  pages.push(await checkPhone());
  await checkOpenedAsFile();
  for (const p of pages) {
    check(p.foreign.length === 0, `nothing fetched from elsewhere${p.foreign.length ? `: ${p.foreign.join(" ")}` : ""}`);
    check(p.consoleErrors.length === 0, `no console error${p.consoleErrors.length ? `: ${p.consoleErrors.join(" | ")}` : ""}`);
  }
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
