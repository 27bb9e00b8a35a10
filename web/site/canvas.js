// Canvases sized to their box: the backing store follows the element's CSS size
// times devicePixelRatio, and drawing is in CSS pixels, so that lines and labels
// are sharp and readable at any width and density.

// Makes `canvas`'s backing store match its box; returns its 2D context drawing
// in CSS pixels, and the size in CSS pixels. `changed` tells whether it was resized.
export function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth)), height = Math.max(1, Math.round(canvas.clientHeight));
  const deviceWidth = Math.round(width * ratio), deviceHeight = Math.round(height * ratio);
  const changed = canvas.width !== deviceWidth || canvas.height !== deviceHeight;
  if (changed) {
    canvas.width = deviceWidth;
    canvas.height = deviceHeight;
  }
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { g, width, height, ratio, changed };
}

// Calls `draw` when any of the canvases changes size (and once at the start).
export function onResize(canvases, draw) {
  const observer = new ResizeObserver(() => draw());
  for (const canvas of canvases) observer.observe(canvas);
}

export const plotFont = "12px system-ui, sans-serif";
export const colours = Object.freeze({ back: "#10141c", grid: "#2c3444", label: "#a3adbf", curve: "#ffb347",
                                       second: "#5ec8ff", mark: "#5ec8ff", playhead: "#ffb347", wave: "#6f7d99" });
