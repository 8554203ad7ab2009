// Talks to the view's server: one WebSocket, reconnected after a drop; decodes each update.

const RECONNECT_MS = 1000;

// An update is a little-endian uint32 length, that many bytes of JSON, then (with a trace) the
// columns' minimums and then maximums as int16, channel after channel.
export function decode(buffer) {
  const length = new DataView(buffer).getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  const trace = header.trace;
  if (trace) {
    const n = trace.columns;
    const values = new Int16Array(buffer, 4 + length, 10 * n);
    trace.mins = [];
    trace.maxs = [];
    for (let c = 0; c < 5; c++) {
      trace.mins.push(values.subarray(c * n, (c + 1) * n));
      trace.maxs.push(values.subarray((5 + c) * n, (6 + c) * n));
    }
  }
  return header;
}

// Calls onUpdate(header) for every update, onError(text) when the server refused settings and
// onState(connected) when the connection opens or drops. send(settings) keeps the latest
// settings and sends them now and after every reconnection.
export function connect({ onUpdate, onError, onState }) {
  let socket = null;
  let settings = null;

  function open() {
    socket = new WebSocket(`ws://${location.host}/ws`);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      onState(true);
      if (settings) socket.send(JSON.stringify(settings));
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        const message = JSON.parse(event.data);
        if (message.type === "error") onError(message.text);
      } else {
        onUpdate(decode(event.data));
      }
    };
    socket.onclose = () => {
      onState(false);
      setTimeout(open, RECONNECT_MS);
    };
  }

  open();
  return {
    send(next) {
      settings = next;
      if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(settings));
    },
  };
}
