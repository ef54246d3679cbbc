// The one owner of the command and event channel to the backend.
//
// In the desktop window the native shell injects window.__ardimon_bridge
// before any page script runs. In a plain browser under the development
// server there is no bridge, and the same commands and events travel over
// HTTP: POST /invoke/NAME with a bearer token, and server-sent events. The
// token comes from the address's fragment, which the server prints. Nothing
// else in the interface knows which of the two is in use.

export class CommandFailure extends Error {
  constructor(text) {
    super(text);
    this.name = 'CommandFailure';
  }
}

function failureOf(reason) {
  if (reason instanceof CommandFailure) return reason;
  if (typeof reason === 'string') return new CommandFailure(reason);
  return new CommandFailure(String(reason?.message ?? reason));
}

function bridgeChannel(bridge) {
  return {
    invoke: (name, args) => Promise.resolve(bridge.invoke(name, args)).catch((reason) => {
      throw failureOf(reason);
    }),
    on: (eventName, handler) => bridge.on(eventName, handler),
    // The bridge is in place before the page runs and never drops out.
    onConnected: (handler) => { queueMicrotask(handler); },
  };
}

function httpChannel(token) {
  let source = null;
  const events = () => {
    source ??= new EventSource(`/events?token=${encodeURIComponent(token)}`);
    return source;
  };

  async function invoke(name, args, { keepalive = false } = {}) {
    let response;
    try {
      response = await fetch(`/invoke/${encodeURIComponent(name)}`, {
        method: 'POST',
        keepalive,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
    } catch (error) {
      throw failureOf(error);
    }
    const reply = await response.json().catch(() => null);
    if (reply && Object.hasOwn(reply, 'ok')) return reply.ok;
    if (reply && typeof reply.err === 'string') throw new CommandFailure(reply.err);
    throw new CommandFailure(`${name}: HTTP ${response.status}`);
  }

  function on(eventName, handler) {
    events().addEventListener(eventName, (event) => {
      let payload;
      try {
        payload = JSON.parse(event.data);
      } catch {
        return;  // a malformed event carries nothing the interface could show
      }
      handler(payload);
    });
  }

  // The server sends its first block only once the subscription is in
  // place, so "open" means no later event can be missed; it fires again
  // after each automatic reconnection.
  function onConnected(handler) {
    events().addEventListener('open', () => handler());
  }

  return { invoke, on, onConnected };
}

// Whether the page runs in the desktop window, whose shell has the system's
// own dialogs (a file dialog, for one).
export const nativeShell = Boolean(window.__ardimon_bridge);

const channel = window.__ardimon_bridge
  ? bridgeChannel(window.__ardimon_bridge)
  : httpChannel(decodeURIComponent(location.hash.replace(/^#/, '')));

// Calls a backend command; resolves with its JSON reply, rejects with a
// CommandFailure carrying the backend's failure text. keepalive: the call
// must still go out while the page is being closed (small calls only).
export function invoke(name, args = {}, { keepalive = false } = {}) {
  return channel.invoke(name, args, { keepalive });
}

// Subscribes to a backend event; the handler receives the parsed payload.
export function on(eventName, handler) {
  channel.on(eventName, handler);
}

// Calls handler each time events start to arrive, at first and after a
// broken connection came back. Events sent while not connected are lost, so
// whatever events keep current is read again here.
export function onConnected(handler) {
  channel.onConnected(handler);
}
