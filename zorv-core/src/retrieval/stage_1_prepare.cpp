// Stage 1: the session's continuity (branch, hand-off capsule, git delta) and the query's
// words, recall intent and embedding.

#include <unicode/uchar.h>

#include <regex>
#include <set>

#include "core/contained_path.hpp"
#include "core/memory_text.hpp"
#include "models/embedder/embedder.hpp"
#include "platform/file_status.hpp"
#include "platform/git.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/sanitize_memo.hpp"
#include "retrieval/stages.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::retrieval {
namespace {

using stages::join;

// A hand-off note read from a repository; larger files are not read.
constexpr std::uint64_t kMaxProjectFileReadBytes = 64ULL * 1024 * 1024;

// Number categories beyond decimal digits count too, so ½ is a word character; a hyphen, dot or
// slash is not and splits a run.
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
    // The minimum is in bytes: a lone "a" is dropped, while a lone "é", two bytes in UTF-8, is
    // kept.
    if (cur.size() >= 2) out.push_back(util::ascii_lower(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = util::decode_utf8(text, i);
    if (ch.valid && is_word_cp(ch.cp)) {
      cur.append(text.substr(i, ch.len));
    } else {
      flush();
    }
    i += ch.len;
  }
  // Text that ends inside a word has no separator to close its last run.
  flush();
  return out;
}

}  // namespace

std::optional<std::string> read_git_branch(const std::filesystem::path& root) {
  std::error_code ec;
  // In a linked worktree .git is a plain file, which passes as well as a directory does. An error
  // from the check counts as no repository.
  if (!std::filesystem::exists(root / ".git", ec)) return std::nullopt;
  auto out = platform::run_git_capture(root, {"rev-parse", "--abbrev-ref", "HEAD"}, kGitTimeout);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

// The text comes back untrimmed. An unresolved path, a failed read, invalid UTF-8 and a blank note
// all give nullopt, so the caller handles a single kind of absence.
std::optional<std::string> read_handoff_capsule(const std::filesystem::path& root) {
  auto path = core::resolve_contained_path(root, ".zorv/HANDOFF.md");
  if (!path) return std::nullopt;
  // The repository supplies it: a regular file, read no further than the cap.
  auto text = platform::read_regular_file(*path, kMaxProjectFileReadBytes);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  if (util::trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return std::move(*text);
}

// Text within the budget is returned unchanged. Longer text is cut between words and rejoined with
// single spaces, so its line breaks are lost; if even the first word is over budget, the result is
// empty.
std::string truncate_to_tokens(std::string_view text, std::uint64_t max_tokens) {
  if (core::estimate_tokens(text) <= max_tokens) return std::string(text);
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = util::decode_utf8(text, i);
    if (ch.valid && util::is_unicode_whitespace(ch.cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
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
    // Rounding up ends the loop: with lo 0 and hi 1, rounding down would test 0 forever. With five
    // words of which three fit, mid is 3 (fits), then 4 (too long, so hi becomes 3), and best
    // holds three words.
    const std::size_t mid = (lo + hi + 1) / 2;
    std::vector<std::string> prefix(words.begin(), words.begin() + static_cast<long>(mid));
    std::string joined = join(prefix, " ");
    if (core::estimate_tokens(joined) <= max_tokens) {
      lo = mid;
      best = std::move(joined);
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

std::optional<GitDelta> compute_git_delta(const std::filesystem::path& root,
                                          const std::string& branch,
                                          const std::optional<std::string>& stored_head) {
  std::error_code ec;
  if (!std::filesystem::exists(root / ".git", ec)) return std::nullopt;
  GitDelta delta;
  delta.branch = branch;
  delta.stored_head_sha = stored_head;
  // If git fails here the current head stays unset, which skips the diff below but not the working
  // tree status.
  if (auto head = platform::run_git_capture(root, {"rev-parse", "HEAD"}, kGitTimeout);
      head && !head->empty()) {
    delta.current_head_sha = std::move(*head);
  }
  std::vector<std::string> parts;
  // The stored head becomes part of a git argument, so it must look like a commit id of 7 to 40
  // hex digits.
  static const std::regex kSha("^[0-9a-fA-F]{7,40}$");
  if (stored_head && std::regex_match(*stored_head, kSha) && delta.current_head_sha &&
      *delta.current_head_sha != *stored_head) {
    // The heads differ whether or not the diff itself can be shown.
    delta.changed = true;
    auto stat = platform::run_git_capture(
        root, {"diff", "--stat", *stored_head + ".." + *delta.current_head_sha}, kGitTimeout);
    if (stat && !stat->empty()) parts.push_back(std::move(*stat));
  }
  // Uncommitted work marks the delta as changed even when both heads are equal or no head was
  // stored.
  if (auto status = platform::run_git_capture(root, {"status", "--short"}, kGitTimeout);
      status && !status->empty()) {
    parts.push_back("Working tree:\n" + *status);
    delta.changed = true;
  }
  delta.diff_stat = parts.empty() ? std::string() : sanitize_stored_text(join(parts, "\n"));
  return delta;
}

// Phrases match as substrings, so "remembered" counts through "remember".
bool is_recall_intent(std::string_view query) {
  static constexpr std::string_view kWords[] = {
      "earlier",  "previous chat", "last chat",   "last session",      "what did we", "repeat what",
      "remember", "we discussed",  "before this", "past conversation", "yesterday"};
  const auto lower = util::ascii_lower(query);
  return std::ranges::any_of(kWords, [&](std::string_view w) { return lower.contains(w); });
}

// A query made up of stop words alone keeps them all: "what is this" gives its three words rather
// than nothing to search for.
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
  return kept.empty() ? terms : kept;
}

std::vector<std::string> word_tokens(std::string_view text) {
  return word_runs(text);
}

namespace stages {

Status prepare(Call& c) {
  if (!c.isolated) c.services.chat_import->sync_agent_chats(kChatImportBudgetMs, c.router);
  const auto& root = c.req.project_root;
  // A branch named in the request wins over the one checked out; with neither a branch nor a root,
  // the session state and the delta are both skipped.
  if (c.req.git_branch) {
    c.branch = c.req.git_branch;
  } else if (root) {
    c.branch = read_git_branch(*root);
  }
  std::optional<storage::SessionStateEntry> row;
  if (c.branch) {
    auto read = storage::get_session_state(*c.primary, c.project_id, *c.branch);
    if (!read) return fail(read.error());
    row = std::move(*read);
  }
  std::optional<std::string> source;
  // A stored row takes precedence, and the repository's note is not read once one exists.
  if (row) {
    source = row->capsule_md;
  } else if (root) {
    source = read_handoff_capsule(*root);
  }
  // Cleaning comes before cutting, so the token budget is measured on the text that is kept.
  if (source) c.capsule = truncate_to_tokens(sanitize_stored_text(*source), kCapsuleTokens);
  if (root && c.branch) {
    c.delta = compute_git_delta(*root, *c.branch, row ? row->head_sha : std::nullopt);
  }
  c.recall = is_recall_intent(c.query);
  c.search_text = c.query;
  // For "what did we decide about caching" the search text loses "what". The embedding below still
  // uses the whole query.
  if (c.recall) {
    std::string joined;
    for (const auto& t : split_query_terms(c.query)) {
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    if (!joined.empty()) c.search_text = std::move(joined);
  }
  // An embedder that is missing or fails is no error: the next stage then runs without vector
  // search.
  if (auto embedder = models::new_embedder(c.config)) {
    auto vectors = models::embed_texts(*embedder, {c.query});
    if (vectors && *vectors && !(*vectors)->empty()) c.embedding = std::move((**vectors)[0]);
  }
  // Three candidates per requested result, held between 12 and 40: a limit of 3 gives 12, 10 gives
  // 30 and 20 gives 40.
  c.k = std::min<std::uint64_t>(std::max<std::uint64_t>(3 * c.req.limit, 12), 40);
  return {};
}

}  // namespace stages

}  // namespace zorv::retrieval
