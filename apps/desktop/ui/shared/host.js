// Host bridge wrappers. The host object is read once; without it every command rejects, no
// event arrives and the file dialogs do nothing.

const HOST = typeof window.zorvHost === "object" && window.zorvHost ? window.zorvHost : null;

export const invoke = HOST && HOST.core && typeof HOST.core.invoke === "function"
  ? (cmd, args) => HOST.core.invoke(cmd, args || {})
  : async () => { throw new Error("IPC bridge unavailable: the page is not running inside Zorv"); };

export const listen = HOST && HOST.event && typeof HOST.event.listen === "function"
  ? (evt, cb) => HOST.event.listen(evt, cb)
  : async () => () => {};

export const emit = HOST && HOST.event && typeof HOST.event.emit === "function"
  ? (evt, payload) => HOST.event.emit(evt, payload)
  : null;

export const openDialog = HOST && HOST.dialog && typeof HOST.dialog.open === "function"
  ? (options) => HOST.dialog.open(options || {})
  : null;

export const saveDialog = HOST && HOST.dialog && typeof HOST.dialog.save === "function"
  ? (options) => HOST.dialog.save(options || {})
  : null;
