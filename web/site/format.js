// How the page writes numbers for people: three or four significant figures,
// durations and clock times. No DOM; runs in node too.

// A value to three significant figures, or to the unit from 1000 up (so that
// 1206 Hz stays 1206 and is not 1.21e+3); no trailing zeros.
export function figures(value) {
  if (!Number.isFinite(value)) return value > 0 ? "inf" : value < 0 ? "-inf" : "not a number";
  if (Math.abs(value) >= 1000) return String(Math.round(value));
  const text = String(Number(value.toPrecision(3)));
  return text === "-0" ? "0" : text;
}

// A length of time: "0.049 s", "5.12 s", "2 min 05 s".
export function duration(seconds) {
  if (seconds < 60) return `${figures(seconds)} s`;
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, "0")} s`;
}

// A play position: "1:05.3".
export function clock(seconds) {
  const tenths = Math.max(0, Math.floor(seconds * 10));
  const minutes = Math.floor(tenths / 600);
  const rest = (tenths % 600) / 10;
  return `${minutes}:${rest.toFixed(1).padStart(4, "0")}`;
}

// A level in dB to a tenth, signed (a true minus sign), so that a level above
// full scale reads as one: "+37.1", "\u221218.0".
export function decibels(db) {
  if (!Number.isFinite(db)) return db > 0 ? "+inf" : "\u2212inf";
  const text = db.toFixed(1);
  if (text === "0.0" || text === "-0.0") return "0.0";
  return db > 0 ? `+${text}` : text.replace("-", "\u2212");
}
