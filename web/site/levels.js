// The live output's levels: the bounds of the output gain, the safety limiter
// that keeps the speakers below full scale, and the peak meter's timing. One
// struct of numbers for the page and its audio worklet. No DOM; runs in the
// worklet and in node.

export const levelPolicy = Object.freeze({
  gainLowerDb: -24, // output gain bounds, dB; 0 dB multiplies nothing
  gainUpperDb: 24,
  limiterCeiling: 0.944, // the live output never exceeds this (-0.5 dBFS)
  limiterReleaseSeconds: 0.15, // time constant of the limiter's return to unity
  holdSeconds: 2, // the meter's peak hold
  meterFloorDb: -60, // the bottom of the meter's scale
  meterTopDb: 6, // its top: above full scale, so that overs show
});

// The fields of the live processor's report, by position: the sweep value, the
// peak of each channel and the samples at or beyond full scale since the last report
// (after the gain, before the limiter), and the limiter's deepest gain.
export const reportLayout = Object.freeze({ sweepPos: 0, peak: 1, limiterGain: 3, overs: 4, size: 5 });

// A peak limiter for the speakers, with no look-ahead: its gain drops at once to
// what keeps the frame's loudest sample at the ceiling and returns to unity
// exponentially. Its output never exceeds the ceiling; a sound that stays below
// it passes unchanged. It allocates nothing per call.
export class SafetyLimiter {
  constructor(sampleRate, policy = levelPolicy) {
    this.ceiling = policy.limiterCeiling;
    this.release = 1 - Math.exp(-1 / (policy.limiterReleaseSeconds * sampleRate));
    this.gain = 1;
    this.lowest = 1; // the smallest gain since it was last read
  }

  // Limits `frames` frames of the channels in place.
  process(channels, count, frames) {
    let gain = this.gain, lowest = this.lowest;
    const { ceiling, release } = this;
    for (let i = 0; i < frames; i++) {
      let peak = 0;
      for (let c = 0; c < count; c++) peak = Math.max(peak, Math.abs(channels[c][i]));
      gain += (1 - gain) * release;
      if (peak * gain > ceiling) gain = ceiling / peak;
      if (gain < 1) for (let c = 0; c < count; c++) channels[c][i] *= gain;
      if (gain < lowest) lowest = gain;
    }
    this.gain = gain;
    this.lowest = lowest;
  }

  // The deepest reduction since the last call, as a gain (1 for none).
  takeLowest() {
    const lowest = this.lowest;
    this.lowest = this.gain;
    return lowest;
  }
}
