// The page's half of the UI bridge: performs each agent command on the page's own
// [data-zorv-id] elements and answers with a UiResponse. It never simulates operating-system
// input and never focuses an element; only the native side raises the window.

const REDACTED = "[REDACTED]";
const PREVIEW_COUNT = 12;
const LABEL_LIMIT = 80;

const nowMs = () => Date.now();
const text = (v) => (v === null || v === undefined ? "" : String(v));
const px = (v) => Math.round(Number(v) || 0);

// Secrets never leave the page: password fields and elements marked data-zorv-secret.
function isSecret(el) {
  if (!el) return false;
  if (el.hasAttribute && el.hasAttribute("data-zorv-secret")) return true;
  return el.tagName && el.tagName.toLowerCase() === "input" && text(el.type).toLowerCase() === "password";
}

function isFormControl(el) {
  const tag = el && el.tagName ? el.tagName.toLowerCase() : "";
  return tag === "input" || tag === "select" || tag === "textarea";
}

function roleOf(el, tag) {
  const role = el.getAttribute("role");
  if (role) return role;
  if (tag === "button") return "button";
  if (tag === "input" || tag === "select") return "input";
  return "region";
}

function labelOf(el) {
  const aria = el.getAttribute("aria-label");
  if (aria) return aria;
  const candidates = isSecret(el)
    ? [el.getAttribute("placeholder")]
    : [el.textContent, el.value, el.getAttribute("placeholder")];
  for (const c of candidates) {
    const t = text(c);
    if (t !== "") return t.trim().slice(0, LABEL_LIMIT);
  }
  return "";
}

function isVisible(el) {
  if (!el) return false;
  for (let node = el; node && node.classList; node = node.parentElement) {
    const cl = node.classList;
    if (cl.contains("hidden")) return false;
    if (cl.contains("tab-panel") && !cl.contains("active")) return false;
    if ((cl.contains("memory-subpanel") || cl.contains("settings-pane")) && !cl.contains("active")) return false;
  }
  return true;
}

function tabOf(el) {
  const own = el.getAttribute("data-tab");
  if (own) return own;
  const panel = el.closest ? el.closest(".tab-panel") : null;
  if (panel && panel.id && panel.id.startsWith("tab-")) return panel.id.slice(4);
  return null;
}

function rectOf(el) {
  if (!el || typeof el.getBoundingClientRect !== "function") return null;
  try {
    const r = el.getBoundingClientRect();
    return { x: Number(r.x ?? r.left) || 0, y: Number(r.y ?? r.top) || 0,
             width: Number(r.width) || 0, height: Number(r.height) || 0 };
  } catch (_) {
    return null;
  }
}

function scrollMetrics(el) {
  if (!el) return null;
  return {
    id: el.id || (typeof el.className === "string" && el.className) || "scroll-container",
    scrollTop: px(el.scrollTop),
    scrollHeight: px(el.scrollHeight),
    clientHeight: px(el.clientHeight),
    canScroll: el.scrollHeight > el.clientHeight + 2,
  };
}

function scrollContainerOf(el) {
  for (let node = el ? el.parentElement : null; node; node = node.parentElement) {
    if (node.scrollHeight - node.clientHeight > 2) return node;
  }
  return null;
}

function scrollIntoView(el) {
  const container = scrollContainerOf(el);
  const before = container ? px(container.scrollTop) : 0;
  let scrolled = false;
  try {
    el.scrollIntoView({ behavior: "auto", block: "center", inline: "nearest" });
    scrolled = true;
  } catch (_) {
    try {
      el.scrollIntoView(true);
      scrolled = true;
    } catch (_) { /* nothing more to try */ }
  }
  return {
    scrolled,
    beforeScrollTop: before,
    afterScrollTop: container ? px(container.scrollTop) : before,
    container: scrollMetrics(container),
  };
}

function elementRef(el, id) {
  const tag = el.tagName ? el.tagName.toLowerCase() : "div";
  const entry = {
    id,
    tag,
    role: roleOf(el, tag),
    label: labelOf(el),
    visible: isVisible(el),
    disabled: Boolean(el.disabled),
    value: isFormControl(el) ? (isSecret(el) ? REDACTED : text(el.value)) : null,
    tab: tabOf(el),
    rect: rectOf(el),
  };
  if (tag === "select") {
    entry.options = Array.from(el.options || []).map((o) => {
      const content = o.textContent;
      return {
        value: text(o.value),
        label: content === null || content === "" ? text(o.label) : content.trim(),
        selected: Boolean(o.selected),
      };
    });
  }
  return entry;
}

export function listRegisteredTargets(doc = document, { filter = null, tab = null } = {}) {
  const wantedFilter = filter === null || filter === undefined ? "" : String(filter).trim().toLowerCase();
  const wantedTab = tab === null || tab === undefined ? "" : String(tab).trim().toLowerCase();
  const out = [];
  for (const el of doc.querySelectorAll("[data-zorv-id]")) {
    const id = el.getAttribute("data-zorv-id");
    if (!id) continue;
    if (wantedTab) {
      const t = tabOf(el);
      if (t === null || t.toLowerCase() !== wantedTab) continue;
    }
    const entry = elementRef(el, id);
    if (wantedFilter && !`${entry.id} ${entry.label} ${entry.role}`.toLowerCase().includes(wantedFilter)) continue;
    out.push(entry);
  }
  return out;
}

export function createAgentCursorOverlay(overlayEl, doc = document) {
  let lastAction = null;
  let hideTimer = null;
  if (overlayEl) {
    overlayEl.style.pointerEvents = "none";
    overlayEl.setAttribute("aria-hidden", "true");
  }
  const child = (cls) => {
    let el = overlayEl.querySelector(`:scope > .${cls}`);
    if (!el) {
      el = doc.createElement("div");
      el.className = cls;
      el.style.pointerEvents = "none";
      overlayEl.appendChild(el);
    }
    return el;
  };
  function showAction({ label, rect = null, ripple = false, durationMs = 1800 }) {
    lastAction = label;
    if (!overlayEl) return;
    overlayEl.classList.remove("hidden");
    overlayEl.style.pointerEvents = "none";
    const cursor = child("zorv-agent-cursor");
    const ring = child("zorv-agent-highlight-ring");
    const badge = child("zorv-agent-badge");
    badge.textContent = label;
    const cx = rect ? rect.x + rect.width / 2 : 160;
    const cy = rect ? rect.y + rect.height / 2 : 90;
    cursor.style.left = `${cx}px`;
    cursor.style.top = `${cy}px`;
    if (rect) {
      ring.style.left = `${Math.max(0, rect.x - 3)}px`;
      ring.style.top = `${Math.max(0, rect.y - 3)}px`;
      ring.style.width = `${Math.max(12, rect.width + 6)}px`;
      ring.style.height = `${Math.max(12, rect.height + 6)}px`;
      ring.style.opacity = "1";
    } else {
      ring.style.opacity = "0";
    }
    if (ripple) {
      const r = doc.createElement("div");
      r.className = "zorv-agent-ripple";
      r.style.pointerEvents = "none";
      r.style.left = `${cx}px`;
      r.style.top = `${cy}px`;
      overlayEl.appendChild(r);
      setTimeout(() => r.remove(), 480);
    }
    if (hideTimer !== null) clearTimeout(hideTimer);
    const d = typeof durationMs === "number" && durationMs > 0 ? durationMs : 1800;
    hideTimer = setTimeout(() => overlayEl.classList.add("hidden"), Math.max(400, d));
  }
  return { showAction, getLastAction: () => lastAction };
}

// "a, b, or c": the tabs as the navigate hint names them.
function tabChoices(tabs) {
  if (tabs.length < 2) return tabs.join("");
  return `${tabs.slice(0, -1).join(", ")}, or ${tabs[tabs.length - 1]}`;
}

function failure(code, message, hint = null) {
  const e = new Error(message);
  e.uiCode = code;
  e.uiHint = hint;
  return e;
}

// `tabs()` answers the keys of the page's tabs (the panel registry's), the only ones `navigate`
// goes to.
export function createUiCommandProcessor({ doc = document, overlayEl = null, getAppState, switchTab, highlightNode, tabs } = {}) {
  const overlay = createAgentCursorOverlay(overlayEl, doc);
  const tabKeys = () => (typeof tabs === "function" ? tabs() : []);

  function buildSnapshot() {
    const s = (typeof getAppState === "function" ? getAppState() : null) || {};
    const targets = listRegisteredTargets(doc);
    return {
      active_tab: s.activeTab || "brain",
      theme: s.theme || "soft_light",
      wizard_open: Boolean(s.wizardOpen),
      inspect_drawer_open: Boolean(s.inspectDrawerOpen),
      selected_satellite_id: s.selectedSatelliteId ?? null,
      window: {
        visible: true,
        focused: Boolean(s.windowFocused),
        minimized: Boolean(s.windowMinimized),
        background_throttling_disabled: true,
        webview_args_present: true,
      },
      target_count: targets.length,
      targets_preview: targets.slice(0, PREVIEW_COUNT).map((t) => t.id),
      timestamp_ms: nowMs(),
      overlay_last_action: overlay.getLastAction(),
    };
  }

  const findTarget = (id) => {
    for (const el of doc.querySelectorAll("[data-zorv-id]")) {
      if (el.getAttribute("data-zorv-id") === id) return el;
    }
    return null;
  };

  async function run(command) {
    const action = command.action;
    switch (action) {
      case "ping":
        return { data: { pong: true } };
      case "get_state":
        return {};
      case "focus_window":
        overlay.showAction({ label: "Agent: Focus Window" });
        return {};
      case "list_targets":
        return { targets: listRegisteredTargets(doc, { filter: command.filter ?? null, tab: command.tab ?? null }) };
      case "navigate": {
        const tab = text(command.tab).trim().toLowerCase();
        const known = tabKeys();
        if (!known.includes(tab)) {
          throw failure("invalid_tab", `Unknown tab '${tab}'`, `Use ${tabChoices(known)}.`);
        }
        if (typeof switchTab === "function") await switchTab(tab);
        const nav = findTarget(`nav.tab.${tab}`);
        overlay.showAction({ label: `Agent: Navigate -> ${tab}`, rect: nav ? rectOf(nav) : null, ripple: true });
        return { data: { navigated_tab: tab } };
      }
      case "click": {
        const id = text(command.target_id).trim();
        const el = findTarget(id);
        if (!el) throw failure("target_not_found", `No [data-zorv-id='${id}'] found`, "Call ui_list_targets first.");
        if (el.disabled) throw failure("target_disabled", `Target '${id}' is disabled`);
        const scroll = scrollIntoView(el);
        const rect = rectOf(el);
        overlay.showAction({ label: `Agent: Click ${id}`, rect, ripple: true });
        if (typeof el.click === "function") el.click();
        else el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
        return { data: { clicked: id, rect, scroll } };
      }
      case "fill": {
        const id = text(command.target_id).trim();
        const el = findTarget(id);
        if (!el) throw failure("target_not_found", `No [data-zorv-id='${id}'] found`, "Call ui_list_targets first.");
        const scroll = scrollIntoView(el);
        const value = text(command.value);
        if (isFormControl(el)) {
          if (text(el.type).toLowerCase() === "checkbox") {
            el.checked = value.toLowerCase() === "true" || value === "1";
          } else {
            el.value = value;
          }
        }
        el.dispatchEvent(new Event("input", { bubbles: true }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
        if (command.submit === true && el.form && typeof el.form.requestSubmit === "function") {
          el.form.requestSubmit();
        }
        const rect = rectOf(el);
        overlay.showAction({ label: `Agent: Fill ${id}`, rect });
        return { data: { filled: id, value, rect, scroll } };
      }
      case "highlight_node": {
        const id = text(command.node_id).trim();
        const rect = typeof highlightNode === "function" ? highlightNode(id) || null : null;
        const label = command.label ? String(command.label) : `Agent: Inspect ${id}`;
        const durationMs = command.duration_ms === null || command.duration_ms === undefined ? 1800 : Number(command.duration_ms);
        overlay.showAction({ label, rect, ripple: true, durationMs });
        return { data: { highlighted: id } };
      }
      case "capture_view": {
        const include = command.include_targets !== false;
        const targets = include ? listRegisteredTargets(doc).filter((t) => t.visible) : null;
        const panel = doc.querySelector(".tab-panel.active");
        const detail = panel ? panel.querySelector(".settings-detail") : null;
        return {
          targets,
          data: {
            captured_at_ms: nowMs(),
            visible_target_count: targets ? targets.length : 0,
            scroll: scrollMetrics(detail || panel),
          },
        };
      }
      default:
        throw failure("unsupported_command", `Unsupported UI command '${action}'`);
    }
  }

  async function processEnvelope(envelope) {
    const start = nowMs();
    const requestId = envelope && envelope.request_id ? envelope.request_id : "unknown";
    const command = (envelope && envelope.command) || {};
    let outcome;
    try {
      outcome = { ok: true, ...(await run(command)) };
    } catch (e) {
      outcome = {
        ok: false,
        error_code: e && e.uiCode ? e.uiCode : "ui_execution_error",
        error_message: e && e.message ? e.message : String(e),
        remediation_hint: e && e.uiHint ? e.uiHint : null,
      };
    }
    return {
      request_id: requestId,
      ok: outcome.ok,
      error_code: outcome.ok ? null : outcome.error_code,
      error_message: outcome.ok ? null : outcome.error_message,
      remediation_hint: outcome.ok ? null : outcome.remediation_hint,
      latency_ms: Math.max(0, Math.floor(nowMs() - start)),
      state: buildSnapshot(),
      targets: outcome.ok ? outcome.targets ?? null : null,
      data: outcome.ok ? outcome.data ?? null : null,
    };
  }

  return { processEnvelope, buildSnapshot };
}

export async function initUiBridgeRuntime({ listen, emit, invoke, doc = document, overlayEl = null, getAppState, switchTab, highlightNode, tabs } = {}) {
  const processor = createUiCommandProcessor({ doc, overlayEl, getAppState, switchTab, highlightNode, tabs });
  if (typeof listen === "function") {
    await listen("zorv:ui-cmd", async (evt) => {
      const response = await processor.processEnvelope(evt ? evt.payload : undefined);
      if (typeof emit === "function") {
        try {
          await emit("zorv:ui-res", response);
          return;
        } catch (_) { /* fall back to the command below */ }
      }
      if (typeof invoke === "function") {
        try {
          await invoke("ui_bridge_reply", { response });
        } catch (_) { /* the native side answers with its time-out */ }
      }
    });
  }
  return processor;
}
