// Wires the page: controls → settings for the server, updates → drawing and the status line.
// window.pykrvView is the hook the browser test reads: what the page drew last.

import { connect } from "./connection.js";
import { setupControls } from "./controls.js";
import { draw, fit } from "./draw.js";

const canvas = document.getElementById("scope");
const statusLine = document.getElementById("status");
const MAX_COLUMNS = 4096;

let drawn = null; // {trace, rate, ranges} of the last drawing
let draws = 0;
let connected = false;
let lastError = "";

const controls = setupControls(() => link.send(settingsNow()));
const settingsNow = () => controls.settings(Math.min(MAX_COLUMNS, fit(canvas)));

function statusText(header) {
  const s = header.status;
  const parts = [s.serial];
  if (!connected) parts.push("disconnected");
  if (s.mb_s !== null) parts.push(`${s.mb_s.toFixed(2)} MB/s`);
  if (s.frames !== undefined) {
    parts.push(`${s.frames.toLocaleString("en")} frames`, `${s.blocks.toLocaleString("en")} blocks`);
    parts.push(`discarded ${s.discarded_bytes.toLocaleString("en")} B`, `resyncs ${s.resyncs}`);
    parts.push(`failed reads ${s.failed_reads}${s.last_error_text ? ` (${s.last_error_text})` : ""}`);
    parts.push(`reader waited ${s.pool_wait_ms.toFixed(1)} ms`, `queued ${s.queued_blocks}`);
  }
  if (header.paused) parts.push("paused");
  const trace = drawn && drawn.trace;
  if (trace && trace.triggered !== null) parts.push(trace.triggered ? "triggered" : "auto (no trigger)");
  if (trace && trace.marks.length) parts.push(`${trace.marks.length} loss mark(s) in view`);
  if (s.ended) parts.push(`reader ended: ${s.ended}`);
  if (lastError) parts.push(`refused: ${lastError}`);
  return parts.join(" · ");
}

const link = connect({
  onUpdate(header) {
    if (header.trace) {
      const ranges = draw(canvas, header.trace, header.rate, controls.scales());
      drawn = { trace: header.trace, rate: header.rate, ranges, seq: header.seq };
      draws += 1;
    }
    statusLine.textContent = statusText(header);
    statusLine.classList.toggle("lost", header.status.failed_reads > 0 || Boolean(header.status.ended));
  },
  onError(text) {
    lastError = text;
  },
  onState(open) {
    connected = open;
  },
});
link.send(settingsNow());
new ResizeObserver(() => link.send(settingsNow())).observe(canvas);

window.pykrvView = {
  // The last drawing as plain data: the frames each column covers, its minimums and maximums per
  // channel, the lanes' ranges, the loss marks and the trigger; null before the first.
  snapshot() {
    if (!drawn) return null;
    const t = drawn.trace;
    return {
      draws,
      seq: drawn.seq,
      rate: drawn.rate,
      first: t.first,
      frames_per_column: t.frames_per_column,
      columns: t.columns,
      triggered: t.triggered,
      trigger_frame: t.trigger_frame,
      marks: t.marks,
      ranges: drawn.ranges,
      mins: t.mins.map((a) => Array.from(a)),
      maxs: t.maxs.map((a) => Array.from(a)),
      status: statusLine.textContent,
    };
  },
};
