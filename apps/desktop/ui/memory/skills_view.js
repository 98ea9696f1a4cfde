// The Memory tab's skills pane: the saved skills and their use, with the archive of unused ones.
import { $, countOf, errorText, makeButton, makeEl, mutedLine, setText, showToast } from "../shared/dom.js";
import { archiveUnusedSkill, skillAnalytics, skillsList } from "./memory_data.js";

export async function refreshSkills() {
  const list = $("skills-list");
  let skills;
  try {
    skills = await skillsList();
  } catch (err) {
    showToast(`Failed to load skills: ${errorText(err)}`);
    return;
  }
  if (!list) return;
  const items = Array.isArray(skills) ? skills : [];
  if (items.length === 0) {
    list.replaceChildren(mutedLine("No saved skills yet."));
    return;
  }
  list.replaceChildren(...items.map((s) => {
    const card = makeEl("div", "skill-card");
    const head = makeEl("div", "skill-card-head");
    head.append(makeEl("strong", "", s.skill_name),
      makeEl("span", s.verified ? "badge verified" : "badge", s.verified ? "Verified" : "Draft"));
    card.append(head, makeEl("div", "muted skill-card-path", s.path));
    return card;
  }));
}

export async function refreshSkillAnalytics() {
  const list = $("skills-analytics-list");
  if (!list) return;
  let report;
  try {
    report = await skillAnalytics();
  } catch (_) {
    return;
  }
  report = report || {};
  setText("skills-analytics-summary",
    `${countOf(report.total_skills)} tracked skills · ${countOf(report.stale_count)} unused (>30d or low trigger).`);
  const skills = Array.isArray(report.skills) ? report.skills.slice(0, 20) : [];
  list.replaceChildren(...skills.map((s) => {
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "skill-usage-main");
    const chipText = `${countOf(s.trigger_count)}x · ${countOf(s.accepted_count)} accepted${s.stale ? " · Unused >30d" : ""}`;
    main.append(makeEl("strong", "", s.skill_name), document.createTextNode(" "),
      makeEl("span", `badge mono ${s.stale ? "warn" : "verified"}`, chipText));
    row.append(main);
    if (s.stale) {
      const archive = makeButton("btn secondary archive-skill-btn", "Archive");
      archive.dataset.skill = String(s.skill_name ?? "");
      archive.addEventListener("click", async () => {
        try {
          await archiveUnusedSkill(s.skill_name);
          showToast(`Archived unused skill: ${s.skill_name}`);
          await refreshSkillAnalytics();
          await refreshSkills();
        } catch (err) {
          showToast(`Archive failed: ${errorText(err)}`);
        }
      });
      row.append(archive);
    }
    return row;
  }));
}
