/*
 * Supplies the separate steps of a retrieval: reading git and handoff state, splitting queries
 * into terms, weighting and scoring candidates, walking the graph for code nodes, and writing the
 * brief. The readers of git and handoff state answer with an empty optional when there is nothing
 * usable, so their absence does not fail a call. render_context_brief and
 * enforce_citation_contract are tied together by text: the second finds its way by the headings,
 * cite tags and frame markers in the brief, so a change to that layout has to be made on both
 * sides.
 */
#include "retrieval/retrieval_helpers.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <unordered_map>

#include "core/contained_path.hpp"
#include "core/ids.hpp"
#include "core/memory_text.hpp"
#include "platform/file_status.hpp"
#include "platform/git.hpp"
#include "redact/sanitize.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::retrieval {
namespace {

// A hand-off note read from a repository; larger files are not read.
constexpr std::uint64_t kMaxProjectFileReadBytes = 64ULL * 1024 * 1024;

// Number characters of every category count besides decimal digits, so "½" is a word character
// too.
bool is_word_cp(char32_t c) {
  if (c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_isdigit(cp) ||
         (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// Maximal runs of word characters of at least two bytes, ASCII-lower-cased.
std::vector<std::string> word_runs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  const auto flush = [&] {
    // The minimum is in bytes, not characters: a lone "é" takes two bytes and is kept, a lone "x"
    // is dropped.
    if (cur.size() >= 2) out.push_back(util::ascii_lower(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = util::decode_utf8(text, i);
    if (ch.valid && is_word_cp(ch.cp)) {
      cur.append(text.substr(i, ch.len));
    } else {
      // Undecodable bytes end a run just as separators do.
      flush();
    }
    i += ch.len;
  }
  // A run that reaches the end of the text has no separator after it to store it.
  flush();
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Looks for .git in root itself, so a subfolder of a repository gives nothing; .git may be a
// folder or, as in a linked worktree, a file. On a detached head git prints "HEAD", and that text
// is returned as the branch.
std::optional<std::string> read_git_branch(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::exists(root / ".git", ec)) return std::nullopt;
  auto out = platform::run_git_capture(root, {"rev-parse", "--abbrev-ref", "HEAD"}, kGitTimeout);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

// Reads the file that build_handoff_capsule writes. A rejected path, a failed read, invalid UTF-8
// and a text of only white space all give an empty optional; white space is trimmed only for that
// test, and the text is returned as read.
std::optional<std::string> read_handoff_capsule(const std::filesystem::path& root) {
  auto path = core::resolve_contained_path(root, ".zorv/HANDOFF.md");
  if (!path) return std::nullopt;
  // The repository supplies it: a regular file, read no further than the cap.
  auto text = platform::read_regular_file(*path, kMaxProjectFileReadBytes);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  if (util::trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return std::move(*text);
}

// A text within the limit comes back unchanged. A longer one is rebuilt from its leading words
// with single spaces between them, so its line breaks are lost; when not even the first word fits,
// the result is empty.
std::string truncate_to_tokens(std::string_view text, std::uint64_t max_tokens) {
  if (core::estimate_tokens(text) <= max_tokens) return std::string(text);
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = util::decode_utf8(text, i);
    if (ch.valid && util::is_unicode_whitespace(ch.cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // The string was just moved from, and clear gives it a known state before the next word is
      // added.
      cur.clear();
    } else {
      cur.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  // Token counts only grow with more words, so the longest fitting prefix is found by search.
  std::size_t lo = 0, hi = words.size();
  std::string best;
  while (lo < hi) {
    // Rounding up guarantees progress: with lo 4 and hi 5, rounding down would test 4 again
    // without end. For 10 words of which 6 fit, the search tests 5, 8, 6 and 7.
    const std::size_t mid = (lo + hi + 1) / 2;
    std::vector<std::string> prefix(words.begin(), words.begin() + static_cast<long>(mid));
    std::string joined = join(prefix, " ");
    if (core::estimate_tokens(joined) <= max_tokens) {
      lo = mid;
      // Keeps best equal to the first lo words joined, so nothing has to be joined again after the
      // loop.
      best = std::move(joined);
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

// Reports how the repository moved since stored_head, together with uncommitted work. Only a
// missing .git gives an empty optional; a git command that fails or prints nothing just leaves its
// part out of the delta.
std::optional<GitDelta> compute_git_delta(const std::filesystem::path& root,
                                          const std::string& branch,
                                          const std::optional<std::string>& stored_head) {
  std::error_code ec;
  if (!std::filesystem::exists(root / ".git", ec)) return std::nullopt;
  GitDelta delta;
  delta.branch = branch;
  delta.stored_head_sha = stored_head;
  if (auto head = platform::run_git_capture(root, {"rev-parse", "HEAD"}, kGitTimeout);
      head && !head->empty()) {
    delta.current_head_sha = std::move(*head);
  }
  std::vector<std::string> parts;
  // The stored value becomes part of a git argument, so only 7 to 40 hex digits pass. Other text,
  // such as one with a leading dash, could be read by git as an option.
  static const std::regex kSha("^[0-9a-fA-F]{7,40}$");
  if (stored_head && std::regex_match(*stored_head, kSha) && delta.current_head_sha &&
      *delta.current_head_sha != *stored_head) {
    // The heads differ whether or not the diff itself can be shown.
    delta.changed = true;
    auto stat = platform::run_git_capture(
        root, {"diff", "--stat", *stored_head + ".." + *delta.current_head_sha}, kGitTimeout);
    if (stat && !stat->empty()) parts.push_back(std::move(*stat));
  }
  // The diff above compares two commits and cannot show uncommitted work. That is added here, and
  // it marks the delta as changed even when the head is the same.
  if (auto status = platform::run_git_capture(root, {"status", "--short"}, kGitTimeout);
      status && !status->empty()) {
    parts.push_back("Working tree:\n" + *status);
    delta.changed = true;
  }
  // The parts hold file names chosen by the repository, so the joined text is sanitized before it
  // leaves in the delta.
  delta.diff_stat =
      parts.empty() ? std::string() : redact::sanitize_untrusted_text(join(parts, "\n"));
  return delta;
}

// Empty pieces are kept: "a--b" gives "a", "" and "b", and an empty name gives one empty piece.
// Callers must allow for them, as build_skill_gate does with its length test.
std::vector<std::string> split_on_dash(std::string_view name) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto dash = name.find('-', start);
    pieces.emplace_back(name.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return pieces;
}

// Looks for the phrases anywhere in the lowered text and not as whole words, so "remembered"
// counts as well as "remember".
bool is_recall_intent(std::string_view query) {
  static constexpr std::string_view kWords[] = {
      "earlier",  "previous chat", "last chat",   "last session",      "what did we", "repeat what",
      "remember", "we discussed",  "before this", "past conversation", "yesterday"};
  const auto lower = util::ascii_lower(query);
  return std::ranges::any_of(kWords, [&](std::string_view w) { return lower.contains(w); });
}

std::vector<std::string> split_query_terms(std::string_view text) {
  static const std::set<std::string, std::less<>> kStop = {
      "the",  "and",   "for", "with",  "that",  "this", "from", "into",  "when", "does",
      "what", "how",   "can", "are",   "is",    "in",   "on",   "of",    "to",   "an",
      "use",  "using", "why", "which", "where", "who",  "will", "should"};
  auto terms = word_runs(text);
  std::vector<std::string> kept;
  for (const auto& t : terms) {
    if (!kStop.contains(t)) kept.push_back(t);
  }
  // A query made only of stop words keeps them all: "what is this" gives three terms instead of
  // none. Repeated terms are kept in either case, so they weigh more where terms are counted.
  return kept.empty() ? terms : kept;
}

std::vector<std::string> word_tokens(std::string_view text) {
  return word_runs(text);
}

// Lists the agents in scope other than the caller, so the current scope gives an empty list. One
// invalid id in a specific scope fails the whole call, but the caller's own id is skipped before
// that check.
Result<std::vector<std::string>> resolve_agent_scope(const storage::DbRouter& router,
                                                     std::string_view caller,
                                                     const AgentScope& scope) {
  std::vector<std::string> ids;
  switch (scope.kind) {
    case AgentScope::Kind::current:
      return ids;
    case AgentScope::Kind::specific:
      for (const auto& id : scope.specific) {
        if (id == caller) continue;
        if (auto ok = core::validate_agent_id(id); !ok) return fail(ok.error());
        ids.push_back(id);
      }
      return ids;
    case AgentScope::Kind::all: {
      auto all = router.list_agent_ids();
      if (!all) return fail(all.error());
      for (auto& id : *all) {
        if (id != caller) ids.push_back(std::move(id));
      }
      return ids;
    }
  }
  return ids;
}

// The first matching rule wins. A path that contains the branch name gets 1.35 even when the hit
// belongs to another project, and HANDOFF.md gets it only while a branch is known.
ScopeWeight scope_weight(std::string_view doc_path, std::string_view hit_project_id,
                         std::string_view project_id, const std::optional<std::string>& branch) {
  if (branch && (doc_path.contains(*branch) || doc_path.ends_with("HANDOFF.md"))) {
    return {"branch_session", 1.35};
  }
  // With "global" as the current project, its own hits also stay at the neutral 1.0.
  if (hit_project_id != project_id || project_id == "global") return {"global", 1.0};
  return {"active_project_ltm", 1.2};
}

namespace {

// Keeps the first of each id, in order. The ids are looked at in place and the repeats marked
// before anything moves: a graph of every memory is thousands of nodes, each id a copy before.
template <class T>
void keep_first_by_id(std::vector<T>& items) {
  // These views point into the ids of the items themselves. Moving an item during this pass could
  // leave a view dangling, as short strings keep their characters inside the object.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  std::vector<char> repeat(items.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!seen.insert(items[i].id).second) repeat[i] = any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (repeat[i]) continue;
    // Until the first repeat is passed both positions are equal, and the test avoids moving an
    // item onto itself.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

}  // namespace

void dedupe_graph_by_id(std::vector<storage::GraphNode>& nodes,
                        std::vector<storage::GraphEdge>& edges) {
  keep_first_by_id(nodes);
  keep_first_by_id(edges);
}

// Walks breadth first from the seeds, following edges both ways, so each id is met at its smallest
// hop count. For a chain a-b-c-d with seed a and hop_limit 2, a has hop 0, b 1 and c 2, and d is
// not reached. Only code nodes are reported, but the walk also passes through the others. The maps
// and the queue hold views and pointers into the arguments.
std::vector<ImpactNode> collect_impact_radius(const std::vector<storage::GraphNode>& nodes,
                                              const std::vector<storage::GraphEdge>& edges,
                                              const std::vector<std::string>& seeds,
                                              std::uint64_t hop_limit) {
  std::vector<ImpactNode> out;
  if (nodes.empty() || seeds.empty()) return out;
  std::unordered_map<std::string_view, const storage::GraphNode*> by_id;
  for (const auto& n : nodes) by_id.emplace(n.id, &n);
  std::unordered_map<std::string_view, std::vector<std::string_view>> links;
  for (const auto& e : edges) {
    links[e.src_id].push_back(e.dst_id);
    links[e.dst_id].push_back(e.src_id);
  }
  std::deque<std::pair<std::string_view, std::uint64_t>> queue;
  std::unordered_set<std::string_view> visited;
  for (const auto& s : seeds) {
    // A seed without a node is dropped, and a repeated seed is queued once.
    if (by_id.contains(s) && visited.insert(s).second) queue.emplace_back(s, 0);
  }
  static constexpr std::string_view kKinds[] = {"ast",    "function", "struct",
                                                "module", "file",     "symbol"};
  static constexpr std::string_view kPathKeys[] = {"file_path", "source_file", "path", "file"};
  while (!queue.empty()) {
    const auto [id, hop] = queue.front();
    queue.pop_front();
    // An id known only from edges has no node to report, yet its links are still followed below.
    if (auto it = by_id.find(id); it != by_id.end()) {
      const auto& node = *it->second;
      const auto kind = util::ascii_lower(node.kind);
      // Kinds match by substring after lowering, so "Source_File" passes through "file". An id
      // that starts with "ast:" passes whatever its kind.
      const bool code = node.id.starts_with("ast:") ||
                        std::ranges::any_of(kKinds, [&](auto k) { return kind.contains(k); });
      if (code) {
        ImpactNode rec{node.id, node.label, node.kind, hop, std::nullopt};
        // The false argument turns off exceptions: a malformed payload becomes a discarded value,
        // which is not an object, and the node is reported without a path.
        auto payload = nlohmann::json::parse(node.payload_json, nullptr, false);
        if (payload.is_object()) {
          for (auto key : kPathKeys) {
            auto v = payload.find(std::string(key));
            if (v != payload.end() && v->is_string() &&
                !util::trim_unicode_whitespace(v->get_ref<const std::string&>()).empty()) {
              rec.file_path = v->get<std::string>();
              // The order of kPathKeys decides: the first key with a string that is not blank
              // wins.
              break;
            }
          }
        }
        out.push_back(std::move(rec));
      }
    }
    if (hop < hop_limit) {
      if (auto it = links.find(id); it != links.end()) {
        for (auto next : it->second) {
          // Ids are marked when they are queued and not when they are taken out, so an id linked
          // from several nodes enters the queue once, with its lowest hop.
          if (visited.insert(next).second) queue.emplace_back(next, hop + 1);
        }
      }
    }
  }
  std::ranges::stable_sort(out, [](const ImpactNode& a, const ImpactNode& b) {
    return a.hop != b.hop ? a.hop < b.hop : a.label < b.label;
  });
  return out;
}

double lexical_overlap_score(const std::vector<std::string>& terms, std::string_view content,
                             std::string_view doc_path, double fused_score, double relevance,
                             double graph_boost) {
  if (terms.empty()) return 0.0;
  // The lowered texts go in buffers kept by the thread: one candidate after another costs no
  // allocation once they have grown.
  thread_local std::string lc;
  thread_local std::string lp;
  const auto lower_into = [](std::string& out, std::string_view text) {
    out.assign(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
  };
  lower_into(lc, content);
  lower_into(lp, doc_path);
  std::size_t n = 0;
  for (const auto& t : terms) {
    if (lc.contains(t) || lp.contains(t)) ++n;
  }
  const double overlap = static_cast<double>(n) / static_cast<double>(terms.size());
  // A fused score or graph boost cannot carry a candidate alone: without relevance or a matching
  // term the score is zero.
  if (relevance <= 0 && overlap <= 0) return 0.0;
  const double blend =
      std::clamp(0.25 * fused_score + 0.5 * relevance + 0.25 * graph_boost, 0.0, 1.0);
  return std::clamp(0.85 * overlap + 0.15 * blend, 0.0, 1.0);
}

// Only auto_split looks at the query; the other profiles name their split directly.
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
  // Counts how many words of each list occur somewhere in the query, not how often. "why does this
  // function return an error" has one memory word and two code words, so it gets 15/85; a tie,
  // none on either side included, gives 50/50.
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
  return verifier.locate(verifier.add({std::string(doc_path), std::nullopt, false}, snippet));
}

// With a line the result looks like "m1|src/a.cpp:12"; without one the path is left out as well.
std::string format_provenance_id(std::string_view id, std::string_view doc_path,
                                 std::optional<std::uint64_t> line) {
  if (line) return fmt::format("{}|{}:{}", id, doc_path, *line);
  return std::string(id);
}

// The pointers in the inputs must be set, because they are dereferenced without a check; the
// optionals and lists behind them may be empty. Session text, diff lines and snippets go inside
// untrusted-data frames, while headings and labels stay outside them.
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
  if (const auto& delta = *in.git_delta; delta && delta->changed && !delta->diff_stat.empty()) {
    lines.push_back("### Inter-Chat Git Delta");
    const auto stat_lines = util::split_lines(delta->diff_stat, util::FinalCr::Drop);
    std::vector<std::string> head(
        stat_lines.begin(),
        stat_lines.begin() + static_cast<long>(std::min<std::size_t>(4, stat_lines.size())));
    std::string body = join(head, "\n");
    // Says what was cut: a stat of 9 lines shows 4 and reports 5 more.
    if (stat_lines.size() > 4) {
      body += fmt::format("\n... (+{} more lines in git_delta.diff_stat)", stat_lines.size() - 4);
    }
    lines.push_back(redact::wrap_untrusted_data("git_diff_stat", body));
  }
  if (!in.hits->empty()) {
    lines.push_back("### Retrieved Context");
    for (const auto& h : *in.hits) {
      // enforce_citation_contract searches for this exact "[cite:" form and drops the line when
      // its key is not in the given set.
      lines.push_back(fmt::format("- [cite: {}] `{}` [{} | {} | crag={:.3f} | verbatim={}]",
                                  h.provenance_id, h.doc_path, h.precedence_tier, h.visibility,
                                  h.crag_score, h.verbatim_verified ? "true" : "false"));
      lines.push_back(redact::wrap_untrusted_data(h.id, h.snippet));
    }
  } else {
    // No "### Retrieved Context" heading is written on this path; that heading is what makes
    // enforce_citation_contract ask for citations.
    lines.emplace_back(in.status);
  }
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

// Goes through the brief line by line with two flags. Lines outside the Retrieved Context section
// pass unchanged, as do framed blocks inside it; any other line of the section must carry a
// citation listed in keys.
std::string enforce_citation_contract(std::string_view brief,
                                      const std::unordered_set<std::string>& keys) {
  std::vector<std::string> out;
  bool in_section = false, in_block = false, any_cited = false;
  for (const std::string_view line : util::split_lines(brief, util::FinalCr::Drop)) {
    const auto t = util::trim_unicode_whitespace(line);
    if (t.starts_with("### ")) {
      in_section = t.starts_with("### Retrieved Context");
      out.emplace_back(line);
      continue;
    }
    if (!in_section) {
      out.emplace_back(line);
      continue;
    }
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
    // A line of the section without a complete tag is dropped, blank lines included.
    if (open == std::string_view::npos) continue;
    const auto close = line.find(']', open + 6);
    if (close == std::string_view::npos) continue;
    // The 6 is the length of "[cite:". In "- [cite: m1]" open is 2 and close is 11, so three
    // characters from position 8 are taken and trimmed to "m1".
    const auto key = util::trim_unicode_whitespace(line.substr(open + 6, close - open - 6));
    if (keys.contains(std::string(key))) {
      any_cited = true;
      out.emplace_back(line);
    }
  }
  // When no citation was accepted, the section heading is removed and the unverified status goes
  // at the end of the brief.
  if (!any_cited && brief.contains("### Retrieved Context")) {
    std::erase_if(out, [](const std::string& l) {
      return util::trim_unicode_whitespace(l).starts_with("### Retrieved Context");
    });
    out.emplace_back(kStatusUnverified);
  }
  return join(out, "\n");
}

// Scores each skill against the query terms and proposes at most the four best. There is no
// proposal without skills, with fewer than two terms, or when no skill passes the filters.
std::optional<SkillGateProposal> build_skill_gate(std::string_view query,
                                                  const std::vector<SkillIndexMatch>& skills) {
  if (skills.empty()) return std::nullopt;
  const auto terms = split_query_terms(query);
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
        // Pieces of one or two bytes would occur in many terms by chance, and the empty piece of a
        // double dash would match every term.
        return p.size() >= 3 && (p.contains(t) || t.contains(p));
      });
      // A term adds at most one name hit, however many of these tests it passes.
      if (name.contains(t) || t.contains(name) || part_hit) ++name_hits;
      if (t.size() >= 3 && desc.contains(t)) ++desc_hits;
    }
    // A verified skill stays without a single hit. It then scores 0.2, too little to trigger the
    // question to the user.
    if (name_hits == 0 && desc_hits == 0 && !s.verified) continue;
    // A name hit counts as much as two description hits. With 4 terms, 1 name hit and 2
    // description hits the result is 4 / 8 = 0.5, or 0.7 for a verified skill.
    double rel =
        static_cast<double>(desc_hits + 2 * name_hits) / (2.0 * static_cast<double>(terms.size()));
    if (s.verified) rel += 0.2;
    // Terms that hit both name and description can push the ratio past 1: 4 terms with 4 hits of
    // each kind give 12 / 8 = 1.5.
    rel = std::min(rel, 1.0);
    std::string reason =
        (name_hits == 0 && desc_hits == 0)
            ? "Verified skill aligned with workspace context"
            : fmt::format("Matches query ({} name, {} desc term hits)", name_hits, desc_hits);
    options.push_back({s.skill_name, s.path, std::move(reason), rel});
  }
  // Highest score first; equal scores keep the order of the incoming matches, which then decides
  // who survives the cut to four.
  std::ranges::stable_sort(options, [](const SkillGateOption& a, const SkillGateOption& b) {
    return std::strong_order(a.relevance_score, b.relevance_score) > 0;
  });
  if (options.size() > 4) options.resize(4);
  if (options.empty()) return std::nullopt;
  SkillGateProposal p;
  // One option at 0.45 or above is enough to turn the whole proposal from a hint into a question.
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

// Stage numbers are printed as given and not counted anew, so leaving out a zorv stage can leave a
// gap in them.
std::vector<std::string> format_recommended_mcp_chain(const std::vector<McpChainStage>& stages) {
  std::vector<std::string> out;
  for (const auto& s : stages) {
    if (s.server == "zorv") continue;
    out.push_back(fmt::format("Stage {} [{}]: {}.{}", s.stage, s.mode, s.server, s.suggested_tool));
  }
  return out;
}

}  // namespace zorv::retrieval
