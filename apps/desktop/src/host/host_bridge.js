// The page's host bridge, run in the main world at document creation after qwebchannel.js:
// `zorvHost.core.invoke`, `zorvHost.event.listen` / `emit` and `zorvHost.dialog.open` / `save`
// over the web channel object `zorv`. Only the program's own page origin gets it; a frame or a
// foreign page finds nothing to call.
(() => {
  "use strict";
  if (window.top !== window || window.location.origin !== "webui://localhost") return;
  if (typeof QWebChannel !== "function" || !window.qt || !window.qt.webChannelTransport) return;

  const pending = new Map();
  const listeners = new Map();
  // Replies are broadcast to whichever document holds the channel. A reload starts a new
  // document while the native side may still answer the old one's calls, so call ids carry a
  // mark of their document: a late answer can never resolve a new call that drew the same
  // number.
  const documentMark = Array.from(window.crypto.getRandomValues(new Uint32Array(2)),
    (n) => n.toString(16).padStart(8, "0")).join("");
  let nextCall = 1;

  const transport = window.qt.webChannelTransport;
  const native = new Promise((resolve) => {
    const webChannel = new QWebChannel(transport, (channel) => {
      const bridge = channel.objects.zorv;
      bridge.reply.connect((callId, ok, payload) => {
        const call = pending.get(callId);
        if (!call) return;
        pending.delete(callId);
        if (!ok) {
          call.reject(payload);
          return;
        }
        try {
          call.resolve(JSON.parse(payload));
        } catch (err) {
          call.reject(`invalid reply: ${err}`);
        }
      });
      bridge.event.connect((name, payloadJson) => {
        const set = listeners.get(name);
        if (!set || set.size === 0) return;
        let payload;
        try {
          payload = JSON.parse(payloadJson);
        } catch (_) {
          return;
        }
        for (const cb of Array.from(set)) {
          try {
            cb({ event: name, payload });
          } catch (err) {
            console.error(err);
          }
        }
      });
      resolve(bridge);
    });
    // After a reload the native side may still answer calls the previous document made; the
    // channel library would throw on a reply it has no callback for, so such replies are dropped.
    const deliver = transport.onmessage;
    transport.onmessage = (message) => {
      let data = message.data;
      if (typeof data === "string") {
        try {
          data = JSON.parse(data);
        } catch (_) {
          return;
        }
      }
      const kResponse = 10;
      if (data && data.type === kResponse && typeof webChannel.execCallbacks[data.id] !== "function") return;
      deliver({ data });
    };
  });

  const call = (send) => native.then((bridge) => new Promise((resolve, reject) => {
    const callId = `${documentMark}.${nextCall++}`;
    pending.set(callId, { resolve, reject });
    send(bridge, callId);
  }));

  const invoke = (cmd, args = {}) =>
    call((bridge, id) => bridge.invoke(id, String(cmd), JSON.stringify(args ?? {})));

  const listen = async (name, cb) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (evt) => cb(evt);
    listeners.get(key).add(entry);
    return () => {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    };
  };

  const emit = async (name, payload) => {
    const bridge = await native;
    bridge.emitEvent(String(name), JSON.stringify(payload ?? null));
  };

  // The native file dialogs: a path, a list of paths (`multiple`) or null when cancelled.
  const dialog = (kind) => (options = {}) => call((bridge, id) => {
    if (typeof bridge.dialog !== "function") {
      pending.get(id).resolve(null);
      pending.delete(id);
      return;
    }
    bridge.dialog(id, kind, JSON.stringify(options ?? {}));
  });

  const host = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, emit }),
    dialog: Object.freeze({ open: dialog("open"), save: dialog("save") }),
  });
  Object.defineProperty(window, "zorvHost", { value: host, writable: false, configurable: false });
})();
