// The page's built-in material: three seconds of noise, then three of a chord
// (an A minor seventh of band-limited sawtooths, the right side slightly
// detuned), stereo at 44.1 kHz, with short fades. The same every time.

export const materialRate = 44100;
const sectionSeconds = 3;
const fadeSeconds = 0.01;
const noiseLevel = 0.18;
const chordLevel = 0.07;
const chordHz = [220, 261.63, 329.63, 392];
const topPartialHz = 12000;

function envelope(frame, length) {
  const fade = fadeSeconds * materialRate;
  const edge = Math.min(frame, length - 1 - frame);
  return edge >= fade ? 1 : 0.5 - 0.5 * Math.cos((Math.PI * edge) / fade);
}

// A small fixed-seed generator (xorshift32) for the noise.
function noiseSource(seed) {
  let state = seed >>> 0;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 2147483648 - 1;
  };
}

export function builtInMaterial() {
  const section = sectionSeconds * materialRate;
  const left = new Float32Array(2 * section);
  const right = new Float32Array(2 * section);
  const noise = noiseSource(20261222);
  for (let i = 0; i < section; i++) {
    const e = envelope(i, section) * noiseLevel;
    left[i] = noise() * e;
    right[i] = noise() * e;
  }
  const sums = [new Float64Array(section), new Float64Array(section)];
  for (const hz of chordHz) {
    for (let c = 0; c < 2; c++) {
      const f = hz * (c === 0 ? 1 : 1.002);
      const sum = sums[c];
      for (let k = 1; k * f < topPartialHz; k++) {
        const w = (2 * Math.PI * k * f) / materialRate;
        for (let i = 0; i < section; i++) sum[i] += Math.sin(w * i) / k;
      }
    }
  }
  for (let i = 0; i < section; i++) {
    const e = envelope(i, section) * chordLevel;
    left[section + i] = sums[0][i] * e;
    right[section + i] = sums[1][i] * e;
  }
  return { name: "built-in: noise, then a chord", sampleRate: materialRate, channels: [left, right] };
}
