// The settings on the page: a slider, a box to type in and the value applied
// for each parameter, shown as people read them (a fraction as a percentage,
// three or four figures and the unit); the output gain; the presets; and the
// page's address, which holds the settings so that a link opens the same sound.
import { phaserParams, phaserPresets } from "./params.js";
import { levelPolicy } from "./levels.js";
import { figures } from "./format.js";

const $ = (id) => document.getElementById(id);
const bySymbol = new Map(phaserParams.map((p) => [p.symbol, p]));

// From feedback 0.99 on the chain rings on and, at 1, never dies away.
const ringingFeedback = Math.fround(0.99);

// The shortest decimal text that reads back as the same float.
export function floatText(value) {
  if (!Number.isFinite(value)) return String(value);
  for (let digits = 1; digits <= 9; digits++) {
    const text = Number(value.toPrecision(digits));
    if (Math.fround(text) === value) return String(text);
  }
  return String(value);
}

const shown = (p, value) => figures(value * p.displayFactor);

// A geometric slider's positions 0..1000 and the value they stand for.
function sliderValue(p, slider) {
  const v = Number(slider.value);
  if (p.scale !== "geometric") return v / p.displayFactor;
  return p.lower * Math.pow(p.upper / p.lower, v / 1000);
}

function sliderPosition(p, value) {
  const v = Math.min(p.upper, Math.max(p.lower, value));
  if (p.scale !== "geometric") return v * p.displayFactor;
  return Math.round((Math.log(v / p.lower) / Math.log(p.upper / p.lower)) * 1000);
}

// The range input a parameter's slider moves: the slider itself, or for a
// geometric one the input over positions inside it.
const rangeOf = (p) => $(`${p.scale === "geometric" ? "position" : "slider"}-${p.symbol}`);

// A geometric slider's keys, on the ARIA slider around its positions: the
// arrows move a hundredth of the way, Page Up and Down a tenth, Home and End to
// the ends, each as a move of the range input would.
function steppedByKeys(slider, range) {
  const steps = { ArrowRight: 10, ArrowUp: 10, ArrowLeft: -10, ArrowDown: -10, PageUp: 100, PageDown: -100,
                  Home: -1000, End: 1000 };
  slider.addEventListener("keydown", (e) => {
    const step = steps[e.key];
    if (step === undefined) return;
    e.preventDefault();
    range.value = Math.max(0, Math.min(1000, Number(range.value) + step));
    range.dispatchEvent(new Event("input"));
  });
}

function note(symbol, text) {
  $(`note-${symbol}`).textContent = text;
}

// What a typed box holds: a number, or null after saying why not beside it.
function typedNumber(box, label, symbol) {
  const text = box.value.trim();
  const value = box.validity.badInput || text === "" ? NaN : Number(text);
  if (Number.isFinite(value)) return value;
  note(symbol, `${label}: ${box.validity.badInput || text === "" ? "that is not a number" : `"${text}" is not a number`}; ` +
               "the value is left as it was.");
  return null;
}

export class Controls {
  // `host` gives clamp(index, value) (what a write would store), write(index,
  // value) (a parameter write, as a host makes it) and gain(db).
  constructor(host) {
    this.host = host;
    this.written = Float32Array.from(phaserParams, (p) => p.defaultValue);
    this.gainDb = 0;
    for (const p of phaserParams) this.setUpParam(p);
    this.setUpGain();
    this.setUpPresets();
  }

  setUpParam(p) {
    const slider = rangeOf(p), box = $(`number-${p.symbol}`);
    if (p.scale === "geometric") steppedByKeys($(`slider-${p.symbol}`), slider);
    slider.addEventListener("input", () => {
      const value = Math.fround(sliderValue(p, slider));
      this.write(p, value);
      box.value = shown(p, value);
      this.remember();
    });
    box.addEventListener("change", () => {
      const typed = typedNumber(box, p.label, p.symbol);
      if (typed === null) return void (box.value = shown(p, this.host.clamp(p.index, this.written[p.index])));
      const value = Math.fround(typed / p.displayFactor);
      this.write(p, value);
      const stored = this.host.clamp(p.index, value);
      box.value = shown(p, stored);
      slider.value = sliderPosition(p, stored);
      this.remember();
    });
    this.showApplied(p.index, p.defaultValue);
  }

  // A write of one parameter; the value shown is the one stored after clamping.
  write(p, value) {
    this.written[p.index] = value;
    note(p.symbol, "");
    this.host.write(p.index, value);
    this.showApplied(p.index, this.host.clamp(p.index, value));
    this.showPreset();
  }

  // Every parameter written at once (a preset, the defaults, an address).
  writeAll(values) {
    for (const p of phaserParams) {
      if (!(p.symbol in values)) continue;
      const value = Math.fround(values[p.symbol]);
      this.write(p, value);
      const stored = this.host.clamp(p.index, value);
      $(`number-${p.symbol}`).value = shown(p, stored);
      rangeOf(p).value = sliderPosition(p, stored);
    }
  }

  showApplied(index, value) {
    const p = phaserParams[index];
    const text = `${shown(p, value)} ${p.displayUnit}`;
    $(`applied-${p.symbol}`).value = text;
    const slider = $(`slider-${p.symbol}`);
    slider.setAttribute("aria-valuetext", text);
    if (p.scale === "geometric") slider.setAttribute("aria-valuenow", shown(p, value));
    if (p.symbol === "feedback")
      note(p.symbol, value >= ringingFeedback
        ? `At ${shown(p, value)} % the sound rings on${value >= 1 ? " and never dies away" : " for a long time"}: ` +
          "loud and tonal whatever goes in."
        : "");
  }

  setUpGain() {
    const slider = $("slider-gain"), box = $("number-gain");
    slider.min = levelPolicy.gainLowerDb;
    slider.max = levelPolicy.gainUpperDb;
    const apply = (db) => {
      this.gainDb = Math.min(levelPolicy.gainUpperDb, Math.max(levelPolicy.gainLowerDb, db));
      this.host.gain(this.gainDb);
      const text = `${figures(this.gainDb)} dB`;
      $("applied-gain").value = text;
      slider.setAttribute("aria-valuetext", text);
      slider.value = this.gainDb;
      box.value = figures(this.gainDb);
      note("gain", "");
    };
    this.setGain = apply;
    slider.addEventListener("input", () => {
      apply(Number(slider.value));
      this.remember();
    });
    box.addEventListener("change", () => {
      const typed = typedNumber(box, "Output gain", "gain");
      if (typed === null) return void (box.value = figures(this.gainDb));
      apply(typed);
      this.remember();
    });
    apply(0);
  }

  setUpPresets() {
    const menu = $("preset");
    for (const preset of phaserPresets) menu.add(new Option(preset.name, preset.slug));
    menu.addEventListener("change", () => {
      const preset = phaserPresets.find((x) => x.slug === menu.value);
      if (!preset) return;
      this.writeAll(preset.values);
      this.remember();
    });
    $("reset").addEventListener("click", () => {
      this.writeAll(Object.fromEntries(phaserParams.map((p) => [p.symbol, p.defaultValue])));
      this.setGain(0);
      this.remember();
    });
    this.showPreset();
  }

  // The menu names the preset whose values are those written, if any.
  showPreset() {
    const stored = phaserParams.map((p) => this.host.clamp(p.index, this.written[p.index]));
    const preset = phaserPresets.find((x) => phaserParams.every((p) => Math.fround(x.values[p.symbol]) === stored[p.index]));
    $("preset").value = preset ? preset.slug : "";
  }

  // The settings into the page's address, without a new history entry:
  // #feedback=0.9&rate=0.5&range=4&base_freq=200&mix=0.8 (module values), and
  // gain=-6 when there is a gain.
  remember() {
    const pairs = phaserParams.map((p) => `${p.symbol}=${floatText(this.host.clamp(p.index, this.written[p.index]))}`);
    if (this.gainDb !== 0) pairs.push(`gain=${this.gainDb}`);
    history.replaceState(null, "", `#${pairs.join("&")}`);
  }

  // The settings an address gives; what cannot be read is said and left out.
  // Returns the problems, one line each.
  applyAddress(hash) {
    const problems = [], values = {};
    let gain = null;
    for (const pair of hash.replace(/^#/, "").split("&").filter(Boolean)) {
      const [key, text = ""] = pair.split("=").map((s) => decodeURIComponent(s));
      const value = text.trim() === "" ? NaN : Number(text);
      if (key !== "gain" && !bySymbol.has(key)) problems.push(`"${key}" is no setting of the phaser`);
      else if (!Number.isFinite(value)) problems.push(`${key}: "${text}" is not a number`);
      else if (key === "gain") gain = value;
      else values[key] = value;
    }
    this.writeAll(values);
    if (gain !== null) this.setGain(gain);
    return problems;
  }
}
