// Draws a reduced window on a canvas: five stacked lanes sharing a time axis, each column a
// vertical bar from its minimum to its maximum, loss marks and the trigger.

export const COLORS = ["#ffd54f", "#4fc3f7", "#81c784", "#f48fb1", "#ce93d8"];
const AXIS = 22; // pixels under the lanes for the time axis

// A column with no frames has its minimum above its maximum.
function dataRange(mins, maxs) {
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = 0; i < mins.length; i++) {
    if (mins[i] > maxs[i]) continue;
    if (mins[i] < lo) lo = mins[i];
    if (maxs[i] > hi) hi = maxs[i];
  }
  if (lo > hi) return [-1, 1];
  const pad = Math.max(1, (hi - lo) * 0.05);
  return [lo - pad, hi + pad];
}

// Text on a dark box, readable over a trace.
function label(ctx, text, x, y, color, ratio) {
  const width = ctx.measureText(text).width;
  ctx.fillStyle = "rgba(16, 20, 24, 0.6)";
  ctx.fillRect(x - 3 * ratio, y - 11 * ratio, width + 6 * ratio, 15 * ratio);
  ctx.fillStyle = color;
  ctx.fillText(text, x, y);
}

function niceStep(span, ticks) {
  const raw = span / ticks;
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
  return 10 * power;
}

function formatSeconds(s, step) {
  const abs = Math.abs(step);
  if (abs >= 1) return `${s.toFixed(0)} s`;
  if (abs >= 1e-3) return `${(s * 1e3).toFixed(abs >= 1e-2 ? 0 : 1)} ms`;
  return `${(s * 1e6).toFixed(abs >= 1e-5 ? 0 : 1)} µs`;
}

// Fits the canvas to its box in device pixels; returns its width (the columns worth asking for).
export function fit(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  return width;
}

// scales[c] is {auto: true} or {auto: false, lo, hi}. Returns the range each lane was drawn at.
export function draw(canvas, trace, rate, scales) {
  fit(canvas);
  const ctx = canvas.getContext("2d");
  const ratio = window.devicePixelRatio || 1;
  const W = canvas.width;
  const H = canvas.height;
  const lane = (H - AXIS * ratio) / 5;
  const n = trace.columns;
  const colWidth = W / n;
  const xOfFrame = (f) => ((f - trace.first) / trace.frames_per_column) * colWidth;
  ctx.fillStyle = "#101418";
  ctx.fillRect(0, 0, W, H);
  ctx.font = `${11 * ratio}px system-ui, sans-serif`;
  const ranges = [];

  for (let c = 0; c < 5; c++) {
    const top = c * lane;
    const [lo, hi] = scales[c].auto ? dataRange(trace.mins[c], trace.maxs[c]) : [scales[c].lo, scales[c].hi];
    ranges.push([lo, hi]);
    const y = (v) => top + lane - ((Math.min(Math.max(v, lo), hi) - lo) / (hi - lo)) * lane;
    ctx.fillStyle = c % 2 ? "#131a20" : "#0f1419";
    ctx.fillRect(0, top, W, lane);
    if (lo < 0 && hi > 0) {
      ctx.fillStyle = "#2a3138";
      ctx.fillRect(0, Math.round(y(0)), W, ratio);
    }
    ctx.fillStyle = COLORS[c];
    const mins = trace.mins[c];
    const maxs = trace.maxs[c];
    const bar = Math.max(ratio, Math.ceil(colWidth));
    for (let i = 0; i < n; i++) {
      if (mins[i] > maxs[i]) continue;
      // Reaching to the previous column's range draws the step between two columns (an edge
      // that falls on a column boundary would otherwise leave two unconnected bars).
      let low = mins[i];
      let high = maxs[i];
      if (i > 0 && mins[i - 1] <= maxs[i - 1]) {
        low = Math.min(low, maxs[i - 1]);
        high = Math.max(high, mins[i - 1]);
      }
      const yTop = y(high);
      ctx.fillRect(Math.floor(i * colWidth), yTop, bar, Math.max(ratio, y(low) - yTop));
    }
    const name = `ch${c}  ${Math.round(lo)} … ${Math.round(hi)}${scales[c].auto ? " (auto)" : ""}`;
    label(ctx, name, 6 * ratio, top + 14 * ratio, COLORS[c], ratio);
  }

  for (const mark of trace.marks) {
    const x0 = Math.max(0, xOfFrame(mark.first));
    const x1 = Math.min(W, Math.max(x0 + 2 * ratio, xOfFrame(mark.end)));
    ctx.fillStyle = "rgba(255, 82, 82, 0.22)";
    ctx.fillRect(x0, 0, x1 - x0, 5 * lane);
    ctx.fillStyle = "#ff5252";
    ctx.fillRect(x0, 0, 2 * ratio, 5 * lane);
    label(ctx, `loss: ${mark.text}`, x0 + 6 * ratio, 5 * lane - 6 * ratio, "#ff8a80", ratio);
  }

  if (trace.trigger_frame !== null && trace.trigger_frame !== undefined) {
    const x = xOfFrame(trace.trigger_frame);
    ctx.strokeStyle = "#ffffff";
    ctx.setLineDash([4 * ratio, 4 * ratio]);
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, 5 * lane);
    ctx.stroke();
    ctx.setLineDash([]);
  }

  // The time axis: from the trigger when there is one, else from the window's right edge.
  const axisTop = 5 * lane;
  ctx.fillStyle = "#0b0e11";
  ctx.fillRect(0, axisTop, W, H - axisTop);
  if (rate) {
    const spanS = (n * trace.frames_per_column) / rate;
    const zeroFrame = trace.trigger_frame ?? trace.first + n * trace.frames_per_column;
    const zeroS = (zeroFrame - trace.first) / rate;
    const step = niceStep(spanS, 10);
    ctx.fillStyle = "#8b98a5";
    for (let t = Math.ceil(-zeroS / step) * step; t <= spanS - zeroS + 1e-12; t += step) {
      const x = ((t + zeroS) / spanS) * W;
      ctx.fillRect(x, axisTop, ratio, 4 * ratio);
      ctx.fillText(formatSeconds(t, step), x + 3 * ratio, axisTop + 15 * ratio);
    }
  }
  return ranges;
}
