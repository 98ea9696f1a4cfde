// The helpers every panel uses: the constant icons, the DOM helpers, the toast, error texts,
// the modal overlays' focus, the focus kept across redraws, the background-refresh guards
// and the cut values' titles.
import { state } from "./state.js";

const svgIcon = (body, extra = "") =>
  `<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.9"${extra} aria-hidden="true">${body}</svg>`;

// Constant markup only: these are the one thing the page ever assigns as HTML.
export const SVG_ICONS = {
  play: svgIcon('<path d="M6 4L20 12L6 20Z"/>'),
  pause: svgIcon('<rect x="6" y="4" width="4" height="16"/><rect x="14" y="4" width="4" height="16"/>'),
  check: svgIcon('<polyline points="20,6 9,17 4,12"/>'),
  clock: svgIcon('<circle cx="12" cy="12" r="9"/><polyline points="12,7 12,12 15,15"/>'),
  close: svgIcon('<path d="M6 6L18 18M18 6L6 18"/>'),
  power: `<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2.1" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M18.36 6.64A9 9 0 1 1 5.63 6.64"/><line x1="12" y1="2" x2="12" y2="12"/></svg>`,
};

// ---------------------------------------------------------------------------------------------
// Helpers.
export const $ = (id) => document.getElementById(id);

let toastTimer = null;
export function showToast(msg) {
  const el = $("toast");
  if (!el) return;
  el.textContent = String(msg ?? "");
  el.classList.remove("hidden");
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.add("hidden");
  }, 3200);
}

function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// An element with its class and its text set as plain text: outside data never becomes markup.
export function makeEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// The system clipboard through the async API; a missing API is a failure like any other.
export async function writeClipboard(text) {
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") {
    throw new Error("Clipboard unavailable");
  }
  await navigator.clipboard.writeText(String(text ?? ""));
}

// An error as the toasts show it: the command's error text, or the exception's message.
export function errorText(err) {
  if (err === null || err === undefined) return "";
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function logicalCores() {
  const boot = state.bootstrap || {};
  const fromCapacity = boot.capacity && boot.capacity.logical_cores;
  const fromProfile = boot.machine_profile && boot.machine_profile.logical_cores;
  return Number(fromCapacity) || Number(fromProfile) || 4;
}

export const setValue = (id, value) => {
  const el = $(id);
  if (el) el.value = value === null || value === undefined ? "" : String(value);
};
export const setChecked = (id, checked) => {
  const el = $(id);
  if (el) el.checked = Boolean(checked);
};
// Writing the text an element already shows would still have the engine lay it out and paint
// it again: a periodic refresh that finds nothing new changes nothing on screen.
export const setText = (id, text) => {
  const el = $(id);
  if (!el) return;
  const value = text === null || text === undefined ? "" : String(text);
  const nodes = el.childNodes;
  const same = !nodes ? el.textContent === value
    : nodes.length === 0 ? value === ""
      : nodes.length === 1 && nodes[0].nodeType === 3 && nodes[0].data === value;
  if (!same) el.textContent = value;
};
export const isChecked = (id) => Boolean($(id) && $(id).checked);
// A field's text without the white space around it; the empty text when the page lacks it.
export const trimmedValue = (id) => {
  const el = $(id);
  return el ? String(el.value || "").trim() : "";
};
// The same with a blank field as null, the form the commands take for "not given".
export const trimmedOrNull = (id) => trimmedValue(id) || null;
// Whether the element with that id is on the page and not hidden.
export const isShown = (id) => {
  const el = $(id);
  return Boolean(el && !el.classList.contains("hidden"));
};
// A count from a result: anything but a number counts as 0.
export const countOf = (v) => Number(v) || 0;
export const textOf = (v) => (v === null || v === undefined ? "" : String(v));
export const mutedLine = (text) => makeEl("div", "muted", text);

// A button with its class, its text and a title that also names it for assistive tools.
export function makeButton(className, text, title) {
  const btn = makeEl("button", className, text);
  btn.type = "button";
  if (title) {
    btn.title = title;
    btn.setAttribute("aria-label", title);
  }
  return btn;
}

// A button showing one of the constant icons, with its tooltip and its accessible name.
export function iconButton(className, iconName, title, label) {
  const btn = makeEl("button", className);
  btn.type = "button";
  btn.innerHTML = SVG_ICONS[iconName];
  btn.title = title;
  btn.setAttribute("aria-label", label);
  return btn;
}

// The file dialogs answer a path, a list of paths (when several may be chosen) or null.
export const firstPath = (answer) => (Array.isArray(answer) ? answer[0] || null : answer || null);
export const pickedPaths = (answer) =>
  (Array.isArray(answer) ? answer : answer ? [answer] : []).filter((p) => typeof p === "string" && p);

// Listens on the element with that id, when the page has it.
export function on(id, event, handler) {
  const el = $(id);
  if (el) el.addEventListener(event, handler);
}

// The same for an action that may be async: it starts without being awaited and is handed the
// event and the element; its failure is its own business.
export function onAsync(id, event, fn) {
  const el = $(id);
  if (el) el.addEventListener(event, (evt) => fireAndForget(() => fn(evt, el)));
}

// Wires a table of buttons: each id with the async action its click starts, in table order.
export function onClicks(table) {
  for (const [id, fn] of Object.entries(table)) onAsync(id, "click", fn);
}

// A card or row that opens something on a click opens by keyboard too: it is a stop of Tab, and
// Enter opens it; one that is a button in all but its tag (nothing to press inside it) is named
// a button and opens by Space as well. Keys pressed on a control inside it are that control's.
export function openByKeyboard(el, open, { button = false } = {}) {
  el.tabIndex = 0;
  if (button) el.setAttribute("role", "button");
  el.addEventListener("keydown", (evt) => {
    if (evt.target !== el || evt.altKey || evt.ctrlKey || evt.metaKey || evt.isComposing) return;
    if (evt.key === "Enter" || (button && evt.key === " ")) {
      evt.preventDefault();
      open(evt);
    }
  });
}

// Modal overlays (the wizard, the quick search): one takes the focus when it opens, Tab and
// Shift+Tab stay inside the one opened last, and closing it gives the focus back to the control
// that had it before.
const openModals = [];
function focusableIn(root) {
  return Array.from(root.querySelectorAll("a[href], button, input, select, textarea, [tabindex]"))
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
}
export function enterModal(overlay, target) {
  if (!overlay) return;
  if (!openModals.some((m) => m.overlay === overlay)) {
    const had = document.activeElement;
    openModals.push({ overlay, back: had && had !== document.body && !overlay.contains(had) ? had : null });
  }
  const el = target || focusableIn(overlay)[0];
  if (el) el.focus();
}
export function leaveModal(overlay) {
  const i = openModals.findIndex((m) => m.overlay === overlay);
  if (i < 0) return;
  const [{ back }] = openModals.splice(i, 1);
  const focusInside = overlay.contains(document.activeElement) || document.activeElement === document.body;
  if (back && back.isConnected && focusInside) back.focus();
}
// Keeps the focus inside the open modal when what held it was hidden (a step changed).
export function keepFocusInModal(overlay, within) {
  const active = document.activeElement;
  if (!overlay || (overlay.contains(active) && active.getClientRects().length > 0)) return;
  const el = focusableIn(within || overlay)[0] || focusableIn(overlay)[0];
  if (el) el.focus();
}
document.addEventListener("keydown", (evt) => {
  if (evt.key !== "Tab" || evt.altKey || evt.ctrlKey || evt.metaKey) return;
  const top = openModals.filter((m) => !m.overlay.classList.contains("hidden")).at(-1);
  if (!top) return;
  const list = focusableIn(top.overlay);
  if (list.length === 0) {
    evt.preventDefault();
    return;
  }
  const at = list.indexOf(document.activeElement);
  if (at < 0 || (evt.shiftKey && at === 0) || (!evt.shiftKey && at === list.length - 1)) {
    evt.preventDefault();
    list[evt.shiftKey ? list.length - 1 : 0].focus();
  }
}, true);

// Starts a refresh without waiting; its failure is the refresh's own business.
export const fireAndForget = (fn) => {
  try {
    const p = fn();
    if (p && typeof p.catch === "function") p.catch(() => {});
  } catch (_) {
    // a background refresh fails silently and leaves the last view in place
  }
};

// Awaits a refresh whose failure must not stop the caller.
export async function settle(fn) {
  try {
    await fn();
  } catch (err) {
    console.error(err);
  }
}

// A value cut with an ellipsis shows its whole text as its tooltip; a title the markup or the
// page set itself is left alone. The texts are looked at whenever the page changed or the window
// was resized (at most every CUT_CHECK_MS, only while the page is seen) and on hover, so the
// tooltip is there before the pointer is. Widths are compared to the fraction of a pixel: a
// text that misses its box by less than one pixel is cut all the same.
const CUT_CHECK_MS = 500;
function isCut(el) {
  if (el.scrollWidth > el.clientWidth) return true;
  const range = document.createRange();
  range.selectNodeContents(el);
  const cs = getComputedStyle(el);
  const inner = el.getBoundingClientRect().width - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)
    - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
  return range.getBoundingClientRect().width > inner + 0.01;
}
function titleIfCut(el) {
  if (!(el instanceof HTMLElement) || (el.hasAttribute("title") && !el.dataset.autoTitle)) return;
  const cut = getComputedStyle(el).textOverflow === "ellipsis" && el.getClientRects().length > 0 && isCut(el);
  const text = el.textContent.trim();
  if (cut && text) {
    if (el.title !== text) el.title = text;
    el.dataset.autoTitle = "1";
  } else if (el.dataset.autoTitle) {
    el.removeAttribute("title");
    delete el.dataset.autoTitle;
  }
}
// The style sheet's own rules say which elements cut their text.
let cutSelector = null;
function cutTextSelector() {
  if (cutSelector !== null) return cutSelector;
  const found = [];
  for (const sheet of Array.from(document.styleSheets)) {
    let rules;
    try {
      rules = sheet.cssRules;
    } catch (_) {
      continue;
    }
    const walk = (list) => {
      for (const rule of Array.from(list || [])) {
        if (rule.style && rule.style.textOverflow === "ellipsis" && rule.selectorText) found.push(rule.selectorText);
        if (rule.cssRules) walk(rule.cssRules);
      }
    };
    walk(rules);
  }
  // Before the sheet has loaded there is nothing to learn: ask again next time.
  if (found.length > 0) cutSelector = found.join(", ");
  return found.join(", ");
}
let cutCheckTimer = null;
function titleCutTexts() {
  cutCheckTimer = null;
  if (document.hidden) return;
  const selector = cutTextSelector();
  if (!selector) return;
  for (const el of document.querySelectorAll(selector)) titleIfCut(el);
}
const scheduleCutCheck = () => {
  if (cutCheckTimer === null) cutCheckTimer = setTimeout(titleCutTexts, CUT_CHECK_MS);
};
// (A page without a document tree, as in the page's unit tests, watches nothing.)
const watchPage = (fn, options) => {
  if (typeof MutationObserver === "function" && document.documentElement) {
    new MutationObserver(fn).observe(document.documentElement, options);
  }
};
watchPage(scheduleCutCheck, { childList: true, subtree: true, characterData: true, attributeFilter: ["class"] });
window.addEventListener("resize", scheduleCutCheck, { passive: true });
document.addEventListener("visibilitychange", scheduleCutCheck);
document.addEventListener("mouseover", (e) => titleIfCut(e.target), { passive: true });

// A panel redraws a list (the brain's cards on each snapshot, the harness rows, a scan's
// progress) by replacing its rows, and the control that held the focus goes with its row: the
// focus would fall to the body, and with it the ring and the keyboard's place. When that
// happens the focus goes to the control that took the lost one's place: the one with the same
// registry id, else the same element id, else the one at the same place among the controls of
// the nearest ancestor that has an id. A focus the user moved elsewhere is left alone.
const FOCUS_STOPS = "a[href], button, input, select, textarea, summary, [tabindex]";
let lastFocus = null;
const idOf = (el) => el.getAttribute("data-zorv-id") || el.id || "";
const byIdSelector = (el) => {
  const zid = el.getAttribute("data-zorv-id");
  if (zid) return `[data-zorv-id="${CSS.escape(zid)}"]`;
  return el.id ? `#${CSS.escape(el.id)}` : "";
};
function placeOf(el) {
  const own = byIdSelector(el);
  if (own) return { el, own };
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    if (!idOf(a)) continue;
    return { el, anchor: a, anchorSel: byIdSelector(a), index: Array.from(a.querySelectorAll(FOCUS_STOPS)).indexOf(el) };
  }
  return { el };
}
function takerOf(place) {
  const usable = (el) => el && el.isConnected && !el.disabled && el.getClientRects().length > 0;
  if (place.own) return Array.from(document.querySelectorAll(place.own)).find(usable) || null;
  if (!place.anchorSel || place.index < 0) return null;
  const anchor = place.anchor.isConnected ? place.anchor : document.querySelector(place.anchorSel);
  const el = anchor ? anchor.querySelectorAll(FOCUS_STOPS)[place.index] : null;
  return usable(el) ? el : null;
}
document.addEventListener("focusin", (e) => {
  if (e.target instanceof HTMLElement) lastFocus = placeOf(e.target);
}, true);
// A click elsewhere is where the user put the focus, even where nothing takes it.
document.addEventListener("pointerdown", () => { lastFocus = null; }, { capture: true, passive: true });
watchPage(() => {
  if (!lastFocus || lastFocus.el.isConnected) return;
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return;
  const taker = takerOf(lastFocus);
  if (taker) taker.focus({ preventScroll: true });
}, { childList: true, subtree: true });

// The engine scrolls a focused control into its scrolling box but knows nothing of the bars that
// stay put over that box (the wizard's footer, a table's head): a control it brings in can land
// under one. Once the engine has scrolled, the box scrolls on until the control is fully in view
// between its bars.
const STUCK_BARS = ".wiz-step.active > .wiz-footer, thead th";
const BAR_GAP_PX = 6;
function scrollBoxesOf(el) {
  const out = [];
  for (let box = el.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const overflowY = getComputedStyle(box).overflowY;
    if ((overflowY === "auto" || overflowY === "scroll") && box.scrollHeight > box.clientHeight) out.push(box);
  }
  return out;
}
function clearOfBars(el) {
  if (!el.isConnected || document.activeElement !== el) return;
  for (const box of scrollBoxesOf(el)) {
    const r = el.getBoundingClientRect();
    if (r.height === 0) return;
    const b = box.getBoundingClientRect();
    let top = b.top + box.clientTop;
    let bottom = top + box.clientHeight;
    const middle = (top + bottom) / 2;
    for (const bar of box.querySelectorAll(STUCK_BARS)) {
      if (bar.contains(el) || (bar.matches("th") && el.closest("thead")) || bar.getClientRects().length === 0) continue;
      const br = bar.getBoundingClientRect();
      if (br.bottom <= top || br.top >= bottom) continue;
      if (br.top >= middle) bottom = Math.min(bottom, br.top);
      else top = Math.max(top, br.bottom);
    }
    if (r.top < top) box.scrollTop -= top - r.top + BAR_GAP_PX;
    else if (r.bottom > bottom) box.scrollTop += Math.min(r.bottom - bottom + BAR_GAP_PX, r.top - top);
  }
}
document.addEventListener("focusin", (e) => {
  const el = e.target;
  if (el instanceof HTMLElement) requestAnimationFrame(() => clearOfBars(el));
}, true);
