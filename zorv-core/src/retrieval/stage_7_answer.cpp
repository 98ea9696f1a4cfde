// Stage 7: the answer around the hits: status line, skill gate, MCP chain lines, tips, the
// brief and its citation contract.

#include <fmt/format.h>

#include <compare>
#include <unordered_set>

#include "redact/sanitize.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/sanitize_memo.hpp"
#include "retrieval/stages.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::retrieval {
namespace {

using stages::join;

}  // namespace

// Collects the sections as lines and joins them at the end. Every pointer in the input is
// dereferenced without a check, so the caller must set them all, as `answer` does.
std::string render_context_brief(const BriefInputs& in) {
  std::vector<std::string> lines;
  const auto& branch = *in.active_branch;
  lines.push_back(fmt::format("## Zorv Context Brief (isolated={}, branch={}, {})",
                              in.isolated ? "true" : "false", branch ? *branch : "none",
                              in.status));
  if (*in.session_capsule) {
    lines.push_back("### Turn-1 Continuity Capsule");
    lines.push_back(redact::wrap_untrusted_data("session_capsule", **in.session_capsule));
  }
  // Shows at most four lines of the diff stat and counts the rest, so seven lines end with "+3
  // more lines".
  if (const auto& delta = *in.git_delta; delta && delta->changed && !delta->diff_stat.empty()) {
    lines.push_back("### Inter-Chat Git Delta");
    const auto stat_lines = util::split_lines(delta->diff_stat, util::FinalCr::Drop);
    std::vector<std::string> head(
        stat_lines.begin(),
        stat_lines.begin() + static_cast<long>(std::min<std::size_t>(4, stat_lines.size())));
    std::string body = join(head, "\n");
    if (stat_lines.size() > 4) {
      body += fmt::format("\n... (+{} more lines in git_delta.diff_stat)", stat_lines.size() - 4);
    }
    lines.push_back(redact::wrap_untrusted_data("git_diff_stat", body));
  }
  if (!in.hits->empty()) {
    lines.push_back("### Retrieved Context");
    for (const auto& h : *in.hits) {
      // The citation must stay in the form `[cite: key]` on this line, because
      // `enforce_citation_contract` finds the key by that text and the next closing bracket.
      lines.push_back(fmt::format("- [cite: {}] `{}` [{} | {} | crag={:.3f} | verbatim={}]",
                                  h.provenance_id, h.doc_path, h.precedence_tier, h.visibility,
                                  h.crag_score, h.verbatim_verified ? "true" : "false"));
      // The snippet itself has no citation, so it depends on its begin and end markers to pass
      // `enforce_citation_contract`.
      lines.push_back(wrap_stored_text(h.id, h.snippet));
    }
  } else {
    lines.emplace_back(in.status);
  }
  // From here on each section opens with "### ", which is what ends the citation section for
  // `enforce_citation_contract`; without it, its uncited lines would be dropped.
  if (!in.impact_radius->empty()) {
    lines.push_back("### AST IMPACT_RADIUS");
    for (const auto& n : *in.impact_radius) {
      lines.push_back(fmt::format("- hop={} `{}` ({})", n.hop, n.label, n.kind));
    }
  }
  if (!in.matched_skills->empty()) {
    std::vector<std::string> names;
    for (const auto& s : *in.matched_skills) names.push_back(s.skill_name);
    lines.push_back("### Matched Skills: " + join(names, ", "));
  }
  if (!in.matched_mcps->empty()) {
    std::vector<std::string> names;
    for (const auto& m : *in.matched_mcps) names.push_back(m.server_name);
    lines.push_back("### Matched MCPs: " + join(names, ", "));
  }
  if (!in.avoid_repeating->empty()) {
    lines.push_back("### Avoid Repeating (Learned Mistakes)");
    for (const auto& l : *in.avoid_repeating) lines.push_back("- " + l);
  }
  return join(lines, "\n");
}

// Walks the brief line by line with two states, inside the retrieved section and inside a data
// block. Text outside the section passes unchanged, while loose lines within it need a citation
// found in `keys`.
std::string enforce_citation_contract(std::string_view brief,
                                      const std::unordered_set<std::string>& keys) {
  std::vector<std::string> out;
  bool in_section = false, in_block = false, any_cited = false;
  for (const std::string_view line : util::split_lines(brief, util::FinalCr::Drop)) {
    const auto t = util::trim_unicode_whitespace(line);
    // Each heading decides anew whether the lines after it need citations, and is itself kept.
    if (t.starts_with("### ")) {
      in_section = t.starts_with("### Retrieved Context");
      out.emplace_back(line);
      continue;
    }
    if (!in_section) {
      out.emplace_back(line);
      continue;
    }
    // The markers are tested before the citation search, since neither they nor the text between
    // them carry a key.
    if (t.starts_with("[BEGIN_UNTRUSTED_DATA")) {
      in_block = true;
      out.emplace_back(line);
      continue;
    }
    if (t.starts_with("[END_UNTRUSTED_DATA")) {
      in_block = false;
      out.emplace_back(line);
      continue;
    }
    if (in_block) {
      out.emplace_back(line);
      continue;
    }
    const auto open = line.find("[cite:");
    // Loose lines in the section without a complete citation are dropped, blank ones included.
    if (open == std::string_view::npos) continue;
    const auto close = line.find(']', open + 6);
    if (close == std::string_view::npos) continue;
    // The 6 is the length of "[cite:". From "- [cite: a1|x.md:3] `x.md`" this cuts " a1|x.md:3",
    // and trimming removes the leading space.
    const auto key = util::trim_unicode_whitespace(line.substr(open + 6, close - open - 6));
    // The match is exact, so a right id with a different line number is not accepted.
    if (keys.contains(std::string(key))) {
      any_cited = true;
      out.emplace_back(line);
    }
  }
  // When no known citation was kept, the section heading goes and the unverified status is added
  // at the end.
  if (!any_cited && brief.contains("### Retrieved Context")) {
    std::erase_if(out, [](const std::string& l) {
      return util::trim_unicode_whitespace(l).starts_with("### Retrieved Context");
    });
    out.emplace_back(kStatusUnverified);
  }
  return join(out, "\n");
}

// Scores each skill by how many query terms hit its name or description and proposes the best
// four. With four terms, one name hit and one description hit, the score is (1 + 2) / 8 = 0.375; a
// verified skill gets 0.2 more, and 0.575 is enough to ask the user.
std::optional<SkillGateProposal> build_skill_gate(std::string_view query,
                                                  const std::vector<SkillIndexMatch>& skills) {
  if (skills.empty()) return std::nullopt;
  const auto terms = split_query_terms(query);
  // A single term is too little to base a proposal on.
  if (terms.size() < 2) return std::nullopt;
  std::vector<SkillGateOption> options;
  for (const auto& s : skills) {
    const auto name = util::ascii_lower(s.skill_name);
    if (name == "optimize-response" || name == "zorv") continue;
    const auto parts = split_on_dash(name);
    const auto desc = util::ascii_lower(s.description);
    std::size_t name_hits = 0, desc_hits = 0;
    for (const auto& t : terms) {
      const bool part_hit = std::ranges::any_of(parts, [&](const std::string& p) {
        // Tested both ways, so the term "testing" hits the part "test" and the other way round.
        // Parts under three bytes are left out because they occur inside too many words.
        return p.size() >= 3 && (p.contains(t) || t.contains(p));
      });
      if (name.contains(t) || t.contains(name) || part_hit) ++name_hits;
      // Short terms are not looked up in the description, where "to" would already match "tool".
      if (t.size() >= 3 && desc.contains(t)) ++desc_hits;
    }
    // A verified skill stays in without any hit, but then scores only 0.2, which is below the
    // level for asking.
    if (name_hits == 0 && desc_hits == 0 && !s.verified) continue;
    // A name hit counts twice and the divisor allows two points per term, so name hits on all
    // terms already give 1.0. Description hits can go beyond that, hence the cap below.
    double rel =
        static_cast<double>(desc_hits + 2 * name_hits) / (2.0 * static_cast<double>(terms.size()));
    if (s.verified) rel += 0.2;
    rel = std::min(rel, 1.0);
    std::string reason =
        (name_hits == 0 && desc_hits == 0)
            ? "Verified skill aligned with workspace context"
            : fmt::format("Matches query ({} name, {} desc term hits)", name_hits, desc_hits);
    options.push_back({s.skill_name, s.path, std::move(reason), rel});
  }
  std::ranges::stable_sort(options, [](const SkillGateOption& a, const SkillGateOption& b) {
    return std::strong_order(a.relevance_score, b.relevance_score) > 0;
  });
  // Cut after sorting, so the lowest scores are the ones lost.
  if (options.size() > 4) options.resize(4);
  if (options.empty()) return std::nullopt;
  SkillGateProposal p;
  // Has to read the options before they are moved into the proposal.
  p.should_ask_user = std::ranges::any_of(
      options, [](const SkillGateOption& o) { return o.relevance_score >= 0.45; });
  p.prompt_instruction =
      p.should_ask_user
          ? "Before executing, ask the user via multi-select ask_question which recommended "
            "skill(s) to apply."
          : "Optional supporting skills available; invoke directly if helpful.";
  p.recommended_skills = std::move(options);
  return p;
}

std::vector<std::string> format_recommended_mcp_chain(const std::vector<McpChainStage>& stages) {
  std::vector<std::string> out;
  for (const auto& s : stages) {
    // Skipped entries leave gaps, since the others keep the stage numbers of the plan.
    if (s.server == "zorv") continue;
    out.push_back(fmt::format("Stage {} [{}]: {}.{}", s.stage, s.mode, s.server, s.suggested_tool));
  }
  return out;
}

namespace stages {

// The reject band leaves the switch for the final return, which also catches a value outside the
// enumerators.
std::string_view status_text(CragBand band) {
  switch (band) {
    case CragBand::high:
      return kStatusVerified;
    case CragBand::ambiguous:
      return kStatusAmbiguous;
    case CragBand::reject:
      break;
  }
  return kStatusUnverified;
}

// Gives at most three tips in a fixed order: the first chain line, the media tip and the first "do
// not" rule. Empty inputs simply add none.
std::vector<std::string> live_tips(std::string_view query, const std::vector<std::string>& chain,
                                   const std::vector<std::string>& do_not) {
  std::vector<std::string> tips;
  if (!chain.empty()) tips.push_back("Best MCP flow: " + chain.front());
  const auto lower = util::ascii_lower(query);
  static constexpr std::string_view kMedia[] = {".png", ".jpg", ".mp4", "video", "screenshot"};
  if (std::ranges::any_of(kMedia, [&](auto w) { return lower.contains(w); })) {
    tips.emplace_back(
        "Tip: Run zorv:tool_digest_media on local images/videos to save 80%+ vision context "
        "tokens.");
  }
  if (!do_not.empty()) tips.push_back(do_not.front());
  return tips;
}

// Fills the result in dependency order, renders the brief from it, and only then moves the large
// parts out. Afterwards the branch, capsule and delta of the call are spent.
CtxRetrieveResult answer(Call& c, const Scored& scored, Selection sel,
                         std::vector<ImpactNode> impact, std::vector<SkillIndexMatch> skills,
                         std::vector<McpIndexMatch> mcps) {
  CtxRetrieveResult r;
  r.isolated = c.isolated;
  r.nda_wall_enforced = c.isolated;
  // Scoring may have found a high band and verification may still have rejected every candidate,
  // so an empty selection overrides both the band and the verify flag.
  r.crag_band = sel.hits.empty() ? CragBand::reject : scored.band;
  r.verification_recommended = sel.hits.empty() ? true : scored.verify;
  r.status = std::string(status_text(r.crag_band));
  for (const auto& [at, score] : c.ranked) {
    // The negated test skips NaN too; up to six nodes above 0.01 are taken, best first.
    if (!(score > 0.01)) continue;
    const auto& node = c.nodes[at];
    r.ppr_related.push_back({node.id, node.kind, sanitize_stored_text(node.label), score});
    if (r.ppr_related.size() == 6) break;
  }

  const auto& home = c.router.home();
  auto& learning = *c.services.learning;
  r.avoid_repeating = learning.lessons_to_avoid(home, c.query, 3, 120);
  // Without a plan the chain stays empty, and `live_tips` then leaves out the flow tip.
  if (auto plan = c.services.chain_planner->build_mcp_chain_plan(home, c.query)) {
    r.recommended_mcp_chain = format_recommended_mcp_chain(*plan);
  }
  r.pending_suggestions =
      learning.relevant_suggestions_for_query(home, c.req.project_root, c.query, 2, true);
  if (!r.pending_suggestions.empty()) {
    r.suggestion_prompt_markdown = learning.render_suggestion_footer(r.pending_suggestions);
  }
  // An isolated call does not search the catalog of other projects. Otherwise the shared store is
  // reused if the call already holds it.
  if (!c.isolated) {
    r.matched_projects =
        c.shared ? c.services.projects->search_project_catalog_fts(home, *c.shared, c.query, 5)
                 : c.services.projects->search_project_catalog_fts(home, c.query, 5);
  }
  // Must run before `live_tips`, which reads the `do_not_rules` stored here.
  auto policy = learning.compile_routing_policy(home, c.query);
  r.do_rules = std::move(policy.do_rules);
  r.do_not_rules = std::move(policy.do_not_rules);
  r.tool_routing_rules = std::move(policy.tool_routing_rules);
  r.skill_gate = build_skill_gate(c.query, skills);
  if (r.skill_gate) {
    for (const auto& opt : r.skill_gate->recommended_skills) {
      // Every recommended skill is recorded with an accepted value of 0. The returned status is
      // not checked, so a failed write does not stop the answer.
      c.services.skills->record_skill_usage(home, opt.skill_name, 0);
    }
  }
  r.live_tips = live_tips(c.query, r.recommended_mcp_chain, r.do_not_rules);

  // Holds pointers into the call, the selection, the local lists and the result, so the brief must
  // be rendered before the moves further down.
  BriefInputs in;
  in.isolated = c.isolated;
  in.active_branch = &c.branch;
  in.status = r.status;
  in.session_capsule = &c.capsule;
  in.git_delta = &c.delta;
  in.hits = &sel.hits;
  in.impact_radius = &impact;
  in.matched_skills = &skills;
  in.matched_mcps = &mcps;
  in.avoid_repeating = &r.avoid_repeating;
  const auto brief = render_context_brief(in);
  std::unordered_set<std::string> keys;
  // Keys come from the same hits the brief was rendered from, so their own citations match.
  for (const auto& h : sel.hits) keys.insert(h.provenance_id);
  r.brief_markdown = enforce_citation_contract(brief, keys);
  // The first hit may exceed the hit budget, so the sum is capped at the request: 150 tokens
  // against a maximum of 100 are reported as 100.
  r.approx_tokens = std::min(c.req.max_tokens, sel.hit_tokens + sel.overhead);

  r.active_branch = std::move(c.branch);
  r.session_capsule = std::move(c.capsule);
  r.git_delta = std::move(c.delta);
  r.budget_ratio = sel.label;
  r.hits = std::move(sel.hits);
  r.impact_radius = std::move(impact);
  r.matched_skills = std::move(skills);
  r.matched_mcps = std::move(mcps);
  return r;
  return r;
}

}  // namespace stages

}  // namespace zorv::retrieval
