// The page's controls: the window, pause, the trigger and each channel's scale. They change only
// what this page shows; the server takes nothing else from the page.

export const WINDOWS = [
  [1e-3, "1 ms"], [2e-3, "2 ms"], [5e-3, "5 ms"], [10e-3, "10 ms"], [20e-3, "20 ms"],
  [50e-3, "50 ms"], [0.1, "100 ms"], [0.2, "200 ms"], [0.5, "500 ms"], [1, "1 s"],
  [2, "2 s"], [5, "5 s"], [10, "10 s"],
];
const DEFAULT_WINDOW = 10e-3;

const $ = (id) => document.getElementById(id);

function option(value, text) {
  const o = document.createElement("option");
  o.value = String(value);
  o.textContent = text;
  return o;
}

// Builds the controls and calls onChange() whenever one changes.
export function setupControls(onChange) {
  const windowSelect = $("window");
  for (const [seconds, text] of WINDOWS) windowSelect.append(option(seconds, text));
  windowSelect.value = String(DEFAULT_WINDOW);
  const triggerChannel = $("trigger-channel");
  for (let c = 0; c < 5; c++) triggerChannel.append(option(c, `ch${c}`));

  const scaleInputs = [];
  for (let c = 0; c < 5; c++) {
    const span = document.createElement("span");
    span.className = "scale";
    span.innerHTML =
      `ch${c} <select id="scale-${c}"><option value="auto">auto</option><option value="fixed">fixed</option></select>` +
      `<input id="scale-${c}-lo" type="number" value="-32768" step="1" aria-label="ch${c} bottom">` +
      `<input id="scale-${c}-hi" type="number" value="32767" step="1" aria-label="ch${c} top">`;
    $("scales").append(span);
    scaleInputs.push([$(`scale-${c}`), $(`scale-${c}-lo`), $(`scale-${c}-hi`)]);
  }

  let paused = false;
  const pause = $("pause");
  pause.addEventListener("click", () => {
    paused = !paused;
    pause.textContent = paused ? "resume" : "pause";
    onChange();
  });
  for (const element of document.querySelectorAll("header select, header input")) {
    element.addEventListener("change", () => onChange());
  }

  return {
    // What the server is told (with the canvas's width as the columns).
    settings(columns) {
      const trigger = $("trigger-on").checked
        ? {
            channel: Number(triggerChannel.value),
            edge: $("trigger-edge").value,
            level: Math.round(Number($("trigger-level").value) || 0),
            mode: $("trigger-mode").value,
            position: 0.5,
          }
        : null;
      return { type: "settings", window_s: Number(windowSelect.value), columns, paused, trigger };
    },
    // Each lane's scale: automatic, or a fixed range (an empty or reversed range falls back).
    scales() {
      return scaleInputs.map(([mode, lo, hi]) => {
        const l = Number(lo.value);
        const h = Number(hi.value);
        return mode.value === "fixed" && h > l ? { auto: false, lo: l, hi: h } : { auto: true };
      });
    },
  };
}
