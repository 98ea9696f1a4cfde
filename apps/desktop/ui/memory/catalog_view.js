// The Catalog tab: the counts of every store, one table at a time with its search, and the
// inspector of the selected row. Everything a command returns is written as element text.
import { $, countOf, makeEl, openByKeyboard, setText } from "../shared/dom.js";
import { state } from "../shared/state.js";
import { catalogOverview, catalogRows } from "./memory_data.js";

const memFirstChars = (text, n) => Array.from(String(text ?? "")).slice(0, n).join("");

// Each column: its header, its value, and for paths and ids the class that lets them break
// anywhere (words of the other columns are never cut).
const CATALOG_TABLES = {
  projects: {
    command: "list_catalog_projects_cmd",
    columns: [
      ["Project", (r) => r.display_name],
      ["Stack", (r) => r.primary_stack],
      ["Branch", (r) => r.active_branch || "main"],
      ["Chunks", (r) => r.chunk_count],
      ["Status", (r) => r.index_status],
    ],
    title: (r) => r.display_name,
    kind: "git_project",
  },
  skills: {
    command: "list_catalog_skills_cmd",
    columns: [
      ["Skill", (r) => r.name],
      ["Source", (r) => r.source],
      ["Description", (r) => memFirstChars(r.description, 72)],
    ],
    title: (r) => r.name,
    kind: "skill",
  },
  tools: {
    command: "list_catalog_tools_cmd",
    columns: [["Tool", (r) => r.name], ["Server", (r) => r.server], ["Mode", (r) => r.mode]],
    title: (r) => r.name,
    kind: "mcp_tool",
  },
  mcps: {
    command: "list_catalog_mcps_cmd",
    columns: [
      ["Server", (r) => r.name],
      ["Harness", (r) => r.source_harness],
      ["Transport", (r) => r.transport],
      ["Health", (r) => (r.healthy ? "Healthy" : r.issue || "Issue")],
    ],
    title: (r) => r.name,
    kind: "mcp_server",
  },
  chats: {
    command: "list_catalog_chats_cmd",
    columns: [
      ["Agent", (r) => r.agent_id],
      ["Doc Path", (r) => r.doc_path, "cell-path"],
      ["Tokens", (r) => r.token_count],
      ["Preview", (r) => memFirstChars(r.content, 64)],
    ],
    title: (r) => r.id,
    kind: "chat_turn",
  },
  chunks: {
    command: "list_catalog_chunks_and_graph_cmd",
    columns: [
      ["Kind", (r) => r.kind],
      ["Project", (r) => r.project_id, "cell-name"],
      ["Doc Path", (r) => r.doc_path, "cell-path"],
      ["Tokens", (r) => r.token_count],
    ],
    title: (r) => r.id,
    kind: "sqlite_chunk",
  },
};

// A name (a project's folder name) is one word the column must not cut: the column is as wide
// as the name up to a bound, and a longer name ends in an ellipsis, whole in its title.
function catalogCell(cls, value) {
  const text = value ?? "";
  if (cls !== "cell-name") return makeEl("td", cls || "", text);
  const td = makeEl("td", cls);
  const name = makeEl("span", "cell-name-text", text);
  name.title = String(text);
  td.append(name);
  return td;
}

function showCatalogInspector(title, kind, record) {
  setText("catalog-inspector-title", title ?? "");
  setText("catalog-inspector-kind", kind ?? "");
  const body = $("catalog-inspector-body");
  if (!body) return;
  body.replaceChildren(makeEl("pre", "json-view mono", JSON.stringify(record ?? null, null, 2)));
}

export async function refreshCatalogView() {
  let o;
  try {
    o = (await catalogOverview()) || {};
  } catch (_) {
    return;
  }
  setText("cat-kpi-projects", String(countOf(o.projects_total)));
  setText("cat-kpi-projects-sub", `${countOf(o.projects_indexed)} Indexed · Fixed Drives`);
  setText("cat-kpi-skills-tools", `${countOf(o.skills_count)} · ${countOf(o.tools_count)}`);
  setText("cat-kpi-mcps-sub", `${countOf(o.mcps_count)} MCP Servers`);
  setText("cat-kpi-chats", String(countOf(o.chats_count)));
  setText("cat-kpi-chunks", String(countOf(o.chunks_total)));
  const mb = (countOf(o.shared_db_bytes) / 1048576).toFixed(1);
  setText("cat-kpi-db-sub", `shared.db ${mb} MB · ${countOf(o.vec_dim) || 384}d · ${countOf(o.graph_nodes)} nodes`);

  const wrap = $("catalog-table-wrap");
  if (!wrap) return;
  const input = $("catalog-search-input");
  const query = (input ? input.value.trim() : "") || null;
  const spec = CATALOG_TABLES[state.catalogTab] || CATALOG_TABLES.chunks;
  const args = spec === CATALOG_TABLES.chunks ? { query, kindFilter: null } : { query };
  let rows;
  try {
    rows = await catalogRows(spec.command, args);
  } catch (_) {
    return;
  }
  const records = Array.isArray(rows) ? rows : [];
  const table = makeEl("table", "catalog-table");
  const head = makeEl("thead");
  const headRow = makeEl("tr");
  for (const [name] of spec.columns) headRow.append(makeEl("th", "", name));
  head.append(headRow);
  const body = makeEl("tbody");
  if (records.length === 0) {
    const tr = makeEl("tr");
    const td = makeEl("td", "muted", "No matching records in SQLite catalog.");
    td.colSpan = spec.columns.length;
    tr.append(td);
    body.append(tr);
  } else {
    // The table is one stop of Tab, its selected row; the arrows move the selection and Enter
    // shows the focused row, so a long table does not hold the keyboard for a row at a time.
    const show = (tr, record) => {
      for (const other of body.querySelectorAll("tr.clickable-row")) {
        other.classList.toggle("selected", other === tr);
        other.tabIndex = other === tr ? 0 : -1;
      }
      showCatalogInspector(spec.title(record), spec.kind, record);
    };
    records.forEach((record, i) => {
      const r = record || {};
      const tr = makeEl("tr", "clickable-row");
      for (const [, value, cls] of spec.columns) tr.append(catalogCell(cls, value(r)));
      tr.addEventListener("click", () => show(tr, r));
      openByKeyboard(tr, () => show(tr, r));
      tr.addEventListener("keydown", (evt) => {
        if (evt.target !== tr || (evt.key !== "ArrowDown" && evt.key !== "ArrowUp")) return;
        const next = evt.key === "ArrowDown" ? tr.nextElementSibling : tr.previousElementSibling;
        if (!next || !next.matches("tr.clickable-row")) return;
        evt.preventDefault();
        next.click();
        next.focus();
      });
      tr.tabIndex = -1;
      body.append(tr);
      if (i === 0) show(tr, r);
    });
  }
  table.append(head, body);
  wrap.replaceChildren(table);
}
