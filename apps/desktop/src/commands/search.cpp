/*
 * Answers one query with a single flat list of hits drawn from projects, lessons, suggestions and
 * chat chunks, in that order. Projects and chats are searched by the projects library with the
 * query as typed, while lessons and suggestions are filtered here against a trimmed, lower-cased
 * copy. A project or chat search that fails just adds no hits, so the command still answers with
 * the rest.
 */
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/catalog.hpp"
#include "desktop_state.hpp"
#include "learning/lessons.hpp"
#include "learning/suggestions.hpp"
#include "projects/catalog.hpp"
#include "projects/chunk_listings.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct QuickSearchEverythingCmdArgs {
  std::string query;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::QuickSearchEverythingCmdArgs, required("query", &R::query));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

constexpr std::size_t kProjectHits = 6;
// The lessons fill the list up to 24 hits, the suggestions up to 28.
constexpr std::size_t kLessonsFillTo = 24;
// Both fill limits are totals for the whole list, not shares: after 2 project hits up to 22
// lessons fit, and a list already at 24 has room for 4 suggestions.
constexpr std::size_t kSuggestionsFillTo = 28;
constexpr std::size_t kChatHits = 5;
constexpr std::size_t kChatSubtitleChars = 120;

// Only the text is lowered here, so the needle must arrive in lower case. The folding covers ASCII
// letters alone, and an empty needle matches everything, which makes a blank query list lessons
// and suggestions unfiltered.
bool holds(std::string_view text, std::string_view needle) {
  return needle.empty() || util::ascii_lower(text).find(needle) != std::string::npos;
}

}  // namespace

json::Value quick_search_hit_to_json(const QuickSearchHit& hit) {
  return record_kit::write_record_ordered(hit);
}

std::vector<QuickSearchHit> search_everything(const core::HomeLayout& home,
                                              std::string_view query) {
  const std::string needle = util::ascii_lower(util::trim_unicode_whitespace(query));
  std::vector<QuickSearchHit> hits;

  if (auto projects = projects::list_project_catalog(home, std::string(query))) {
    for (std::size_t i = 0; i < projects->size() && i < kProjectHits; ++i) {
      const auto& p = (*projects)[i];
      hits.push_back({"project", p.project_id, p.display_name,
                      fmt::format("{} \u00b7 {}", p.primary_stack, p.root_path), "catalog"});
    }
  }

  for (const auto& lesson : learning::load_lessons(home)) {
    // Testing the total before the match ends the loop as soon as the list is full, and the
    // remaining lessons are not compared.
    if (hits.size() >= kLessonsFillTo) break;
    if (!holds(lesson.title, needle) && !holds(lesson.prevention_rule, needle)) continue;
    hits.push_back({"guardrail", lesson.id, lesson.title, lesson.prevention_rule, "memory"});
  }

  for (const auto& s : learning::load_suggestions(home)) {
    if (hits.size() >= kSuggestionsFillTo) break;
    if (!holds(s.title, needle) && !holds(s.rationale, needle)) continue;
    hits.push_back({"suggestion", s.id, s.title,
                    fmt::format("{} ({}%)", s.category, static_cast<unsigned>(s.confidence_pct)),
                    "memory"});
  }

  // Chats have their own limit and ignore the fill totals, so they still appear after a full list
  // of 28, giving at most 33 hits.
  if (auto chats = projects::search_chat_chunks(home, std::string(query))) {
    for (std::size_t i = 0; i < chats->size() && i < kChatHits; ++i) {
      const auto& c = (*chats)[i];
      hits.push_back({"chat", c.id, fmt::format("{} Chat", c.agent_id),
                      std::string(util::utf8_prefix(c.content, kChatSubtitleChars)), "catalog"});
    }
  }
  return hits;
}

CommandResult quick_search_everything_cmd(DesktopState& state, QuickSearchEverythingCmdArgs args) {
  json::Value out = json::Value::array();
  for (const auto& hit : search_everything(state.home, args.query)) {
    out.push_back(quick_search_hit_to_json(hit));
  }
  return out;
}

constinit const CommandRoute route::quick_search_everything_cmd =
    with_args<QuickSearchEverythingCmdArgs, commands::quick_search_everything_cmd>;

}  // namespace zorv::desktop::commands
