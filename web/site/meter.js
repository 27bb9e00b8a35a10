// The live output's peak meter: a bar per channel on a dB scale with a peak
// hold, the held peak in figures, a clip light that stays lit until pressed,
// and what the safety limiter is doing.
import { levelPolicy } from "./levels.js";
import { decibels } from "./format.js";

const $ = (id) => document.getElementById(id);
const toDb = (peak) => (peak > 0 ? 20 * Math.log10(peak) : -Infinity);

export class Meter {
  constructor() {
    this.bars = [...document.querySelectorAll("#meter .bar")];
    this.holds = [0, 0]; // held peaks, linear
    this.heldAt = [0, 0]; // when, in seconds of the page's clock
    $("clip").addEventListener("click", () => this.clearClip());
    this.reset();
  }

  clearClip() {
    $("clip").setAttribute("aria-pressed", "false");
    $("clip").textContent = "Clip";
  }

  reset() {
    this.holds = [0, 0];
    this.show([0, 0], 0, 1, performance.now() / 1000);
  }

  // Where a level lies along the bar, 0..1.
  along(db) {
    const { meterFloorDb: floor, meterTopDb: top } = levelPolicy;
    return Math.max(0, Math.min(1, (db - floor) / (top - floor)));
  }

  // One report of the live processor: its channels' peaks, the samples beyond
  // full scale, the limiter's deepest gain.
  show(peaks, overs, limiterGain, now) {
    for (let c = 0; c < 2; c++) {
      const peak = peaks[c] ?? peaks[0];
      if (peak >= this.holds[c] || now - this.heldAt[c] > levelPolicy.holdSeconds) {
        this.holds[c] = peak;
        this.heldAt[c] = now;
      }
      const bar = this.bars[c];
      bar.style.setProperty("--full", `${100 / Math.max(0.001, this.along(toDb(peak)))}%`);
      bar.querySelector(".fill").style.width = `${this.along(toDb(peak)) * 100}%`;
      const hold = bar.querySelector(".hold");
      hold.style.left = `calc(${this.along(toDb(this.holds[c])) * 100}% - 2px)`;
      hold.style.opacity = this.holds[c] > 0 ? "1" : "0";
    }
    $("peak").value = `${decibels(toDb(Math.max(...this.holds)))} dBFS`;
    if (overs > 0) {
      $("clip").setAttribute("aria-pressed", "true");
      $("clip").textContent = "Clipped";
    }
    $("limiter").textContent = limiterGain < 0.999
      ? `Limiter: ${decibels(toDb(limiterGain))} dB, keeping the speakers below full scale (the download is not limited)`
      : "";
  }
}
