// The Memory tab's details inspector: the lesson or suggestion a card was opened from, its
// selection among the cards, and the focus going in and coming back.
import { $, setText, setValue } from "../shared/dom.js";
import { state } from "../shared/state.js";

export function isShownDetail(kind, item) {
  const shown = state.selectedDetailItem;
  return Boolean(shown && shown.kind === kind && shown.item && item && shown.item.id === item.id);
}

// Focuses the card with that registry id, when it is (still) on the page and nothing else took
// the focus meanwhile.
export function refocusCard(zorvId) {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  for (const card of document.querySelectorAll(".lesson-card, .suggestion-card")) {
    if (card.getAttribute("data-zorv-id") === zorvId) {
      card.focus({ preventScroll: true });
      return;
    }
  }
}

function clearCardSelection() {
  for (const c of document.querySelectorAll(".lesson-card.selected, .suggestion-card.selected")) {
    c.classList.remove("selected");
  }
}

// The registry id of the card the inspector was opened from by keyboard: closing gives it the
// focus back (found again by id, since a redraw replaces the cards).
let detailsOpenerId = null;

// Opened by keyboard (`moveFocus`), the focus goes into the inspector, which sits apart from the
// cards in the page's order.
export function openDetailsDrawer(kind, item, cardEl, moveFocus = false) {
  detailsOpenerId = moveFocus && cardEl ? cardEl.getAttribute("data-zorv-id") : null;
  state.selectedDetailItem = { kind, item };
  clearCardSelection();
  if (cardEl) cardEl.classList.add("selected");
  const drawer = $("memory-details-drawer");
  if (drawer) drawer.classList.remove("hidden");
  const it = item || {};
  setText("details-title", it.title || "Details");
  if (kind === "lesson") {
    setText("details-kind-badge", `Guardrail · Sev ${Number(it.severity) || 3}/5`);
    setText("details-meta", `${it.archetype || "lesson"} · seen ${Number(it.seen_count) || 1}x`);
    setText("details-body", it.root_cause || it.prevention_rule || "");
    setText("details-do-text", it.prevention_rule || "Follow verified project constraints.");
    setText("details-dont-text", it.root_cause || "Avoid repeating this documented failure.");
    setValue("details-note-input", "");
  } else {
    setText("details-kind-badge", `Suggestion · ${Number(it.confidence_pct) || 85}%`);
    setText("details-meta", `${it.category || it.kind} · Target: ${it.target_path || "Zorv memory"}`);
    setText("details-body", it.rationale || "");
    setText("details-do-text", it.rationale || "Apply suggested rule.");
    setText("details-dont-text", "Do not ignore high-confidence recurring advice.");
    setValue("details-note-input", "");
  }
  const reopen = $("details-reopen-btn");
  if (reopen) reopen.classList.toggle("hidden", kind !== "lesson");
  const preview = $("details-synth-preview");
  if (preview) preview.classList.add("hidden");
  if (moveFocus) {
    const close = $("close-details-drawer-btn");
    if (close) close.focus();
  }
}

export function closeDetailsDrawer() {
  const drawer = $("memory-details-drawer");
  const focusInside = Boolean(drawer && drawer.contains(document.activeElement));
  if (drawer) drawer.classList.add("hidden");
  state.selectedDetailItem = null;
  clearCardSelection();
  const opener = detailsOpenerId;
  detailsOpenerId = null;
  if (opener && focusInside) {
    document.activeElement.blur();
    refocusCard(opener);
  }
}
