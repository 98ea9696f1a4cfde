// Stage 6: candidates verified against their files and cited, within the limit and the
// memory and documentation shares of the token budget.

#include <fmt/format.h>

#include "core/memory_text.hpp"
#include "projects/scanned_chunks.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/sanitize_memo.hpp"
#include "retrieval/stages.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::retrieval {

// An explicit profile wins; otherwise the words of each list that occur in the query are counted
// and the larger count decides. "fix error in api module" has three code words and no memory word,
// so it gets 15/85. A tie, including no match at all, gives 50/50. Matching is by substring, so
// "functions" counts for "function".
BudgetSplit resolve_budget_split(BudgetProfile profile, std::string_view query) {
  const BudgetSplit memory{70, 30, "70/30"}, balanced{50, 50, "50/50"}, rag{15, 85, "15/85"};
  switch (profile) {
    case BudgetProfile::memory_heavy:
      return memory;
    case BudgetProfile::balanced:
      return balanced;
    case BudgetProfile::rag_heavy:
      return rag;
    case BudgetProfile::auto_split:
      break;
  }
  static constexpr std::string_view kMemoryWords[] = {
      "decision", "handoff", "remember", "preference", "branch", "capsule", "policy", "why"};
  static constexpr std::string_view kCodeWords[] = {
      "code", "function", "struct", "file", "ast", "api", "docs", "error", "crate", "module"};
  const auto lower = util::ascii_lower(query);
  const auto mem = std::ranges::count_if(kMemoryWords, [&](auto w) { return lower.contains(w); });
  const auto code = std::ranges::count_if(kCodeWords, [&](auto w) { return lower.contains(w); });
  if (mem > code) return memory;
  if (code > mem) return rag;
  return balanced;
}

SnippetLocation locate_snippet_line(std::string_view doc_path, std::string_view snippet,
                                    const std::filesystem::path& home,
                                    const std::optional<std::filesystem::path>& project_root) {
  SnippetVerifier verifier(home, project_root);
  // `add` registers the snippet and returns the handle that `locate` needs. This verifier serves
  // one lookup, while `select_hits` shares one among its candidates.
  return verifier.locate(verifier.add({std::string(doc_path), std::nullopt, false}, snippet));
}

std::string format_provenance_id(std::string_view id, std::string_view doc_path,
                                 std::optional<std::uint64_t> line) {
  if (line) return fmt::format("{}|{}:{}", id, doc_path, *line);
  return std::string(id);
}

namespace stages {

Selection select_hits(const Call& c, const std::vector<RecallCandidate>& list) {
  Selection sel;
  const auto split = resolve_budget_split(c.req.budget_profile, c.query);
  sel.label = split.label;
  const std::uint64_t capsule_tokens = c.capsule ? core::estimate_tokens(*c.capsule) : 0;
  // A delta costs tokens only when something changed, and at most 60.
  const std::uint64_t delta_tokens =
      c.delta && c.delta->changed
          ? std::min<std::uint64_t>(core::estimate_tokens(c.delta->diff_stat), 60)
          : 0;
  sel.overhead = capsule_tokens + delta_tokens;
  const std::uint64_t reserved = sel.overhead + 35;
  // The values are unsigned, so the comparison prevents a wrap to a huge budget when the reserve
  // exceeds the request. A request of 1000 with an overhead of 165 leaves 800, which 70/30 splits
  // into 560 and 240.
  std::uint64_t hit_budget = c.req.max_tokens > reserved ? c.req.max_tokens - reserved : 0;
  // Even a tiny request leaves 120 tokens for hits.
  hit_budget = std::max<std::uint64_t>(hit_budget, 120);
  const std::uint64_t memory_budget = split.memory_pct * hit_budget / 100;
  // Taken as the remainder, so that both shares add up to the whole budget despite the rounding in
  // the integer division.
  const std::uint64_t rag_budget = hit_budget - memory_budget;
  std::uint64_t memory_used = 0, rag_used = 0;
  struct Deferred {
    CtxHit hit;
    std::uint64_t tokens;
    bool memory;
  };
  std::vector<Deferred> deferred;
  std::vector<std::string> unverified;
  // Every candidate is registered first, so that a file is read once for all of its chunks.
  SnippetVerifier verifier(c.router.home().root(), c.req.project_root);
  std::vector<std::size_t> handles;
  handles.reserve(list.size());
  for (const auto& cand : list) {
    const auto& h = cand.hit;
    SnippetSource source{h.doc_path, std::nullopt, false};
    // Scanned chunks are registered with their flag and, where the project is known, with that
    // project's own root.
    if (h.id.starts_with(projects::kScannedChunkPrefix)) {
      source.scan_redacted = true;
      if (auto it = c.project_roots.find(h.project_id); it != c.project_roots.end()) {
        source.own_root = it->second;
      }
    }
    // Handles line up with `list` by index. The length of 560 must match the snippet cut below, so
    // that the text checked is the text cited.
    handles.push_back(verifier.add(std::move(source), util::utf8_prefix(h.content, 560)));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (sel.hits.size() >= c.req.limit) break;
    const auto& cand = list[i];
    const auto& h = cand.hit;
    const std::string snippet(util::utf8_prefix(h.content, 560));
    const auto loc = verifier.locate(handles[i]);
    if (!loc.verified) {
      if (c.trace) unverified.push_back(h.id);
      // An unverified candidate uses up neither the limit nor the budget.
      continue;
    }
    CtxHit hit;
    hit.id = h.id;
    hit.doc_path = sanitize_stored_text(h.doc_path);
    // Built from the sanitized path, the same one the brief prints.
    hit.provenance_id = format_provenance_id(h.id, hit.doc_path, loc.line_number);
    hit.line_number = loc.line_number;
    hit.kind = h.kind;
    hit.agent_id = h.agent_id;
    hit.project_id = h.project_id;
    hit.visibility = h.visibility;
    hit.precedence_tier = cand.scope;
    hit.score = h.score;
    hit.crag_score = cand.crag_score;
    hit.ppr_boost = cand.ppr_boost;
    hit.verbatim_verified = true;
    // Sanitizing comes after the lookup, which was registered with the stored text.
    hit.snippet = sanitize_stored_text(snippet);
    // Even an empty snippet costs one token.
    const std::uint64_t tokens = std::max<std::uint64_t>(core::estimate_tokens(hit.snippet), 1);
    const bool memory = h.kind == "memory";
    const auto used = memory ? memory_used : rag_used;
    const auto share = memory ? memory_budget : rag_budget;
    const bool any = !sel.hits.empty();
    // The first verified hit is taken whatever its size, so a large one cannot leave the selection
    // empty. Later ones must fit both their share and the total: with 500 of 560 memory tokens
    // used, a hit of 100 is deferred even if the other share has room.
    if (any && (used + tokens > share || memory_used + rag_used + tokens > hit_budget)) {
      deferred.push_back({std::move(hit), tokens, memory});
      continue;
    }
    (memory ? memory_used : rag_used) += tokens;
    sel.hits.push_back(std::move(hit));
  }
  // The second pass lets one kind use what the other left over, checking only the total. These
  // hits are appended, so the final order can differ from the ranking.
  for (auto& d : deferred) {
    if (sel.hits.size() >= c.req.limit) break;
    // Goes on instead of stopping, because a smaller hit further down may still fit.
    if (memory_used + rag_used + d.tokens > hit_budget) continue;
    (d.memory ? memory_used : rag_used) += d.tokens;
    sel.hits.push_back(std::move(d.hit));
  }
  sel.hit_tokens = memory_used + rag_used;
  if (c.trace) {
    std::vector<std::string> verified;
    for (const auto& cand : list) {
      if (std::ranges::find(unverified, cand.hit.id) == unverified.end()) {
        verified.push_back(cand.hit.doc_path);
      }
    }
    trace_stage(c.trace, "verified", verified, [](const std::string& p) { return p; });
    trace_stage(c.trace, "hits", sel.hits, [](const CtxHit& h) { return h.doc_path; });
  }
  return sel;
}

}  // namespace stages

}  // namespace zorv::retrieval
