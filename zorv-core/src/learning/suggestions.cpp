/*
 * Holds the suggestion vocabulary and reads and writes the suggestion store. Lookup tables give
 * each kind its type name, category and surface mode, and these feed both the identifiers and the
 * defaults filled in while parsing. Readers share a cached snapshot or take a copy of it; a writer
 * loads through the separate change path, edits the list and saves it whole. Saving takes no lock
 * itself, so a caller that loads, edits and saves must hold the store's lock across all three
 * steps.
 */
#include "learning/suggestions.hpp"

#include <fmt/format.h>

#include "learning/learning_io.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::learning {

namespace {

// This table and the two below are indexed by the numeric value of the kind, with no range check.
// Their entries must stay in the order of the enum's values, and a new kind needs an entry in each
// of them at the same position.
constexpr std::array<std::string_view, 10> kTypeNames = {
    "CreateSkill",      "UpgradeSkill", "CreateWorkflow",    "SaveMcpChain", "UpdateMemoryRule",
    "UpdateGlobalRule", "AddGuardrail", "ModelOptimization", "GitHygiene",   "GuardrailCheck"};
constexpr std::array<std::string_view, 10> kCategories = {
    "skill", "skill",     "workflow",     "mcp_chain",    "rule",
    "rule",  "guardrail", "optimization", "optimization", "guardrail"};
constexpr std::array<std::string_view, 10> kSurfaceModes = {
    "confirm_card", "confirm_card", "confirm_card", "confirm_card", "footer",
    "confirm_card", "confirm_card", "footer",       "footer",       "footer"};

std::size_t kind_index(retrieval::SuggestionKind k) {
  return static_cast<std::size_t>(k);
}

}  // namespace

std::string_view kind_json_name(retrieval::SuggestionKind kind) {
  return kSuggestionKindJsonNames[kind_index(kind)];
}
std::string_view kind_type_name(retrieval::SuggestionKind kind) {
  return kTypeNames[kind_index(kind)];
}
std::string_view kind_category(retrieval::SuggestionKind kind) {
  return kCategories[kind_index(kind)];
}
std::string_view kind_surface_mode(retrieval::SuggestionKind kind) {
  return kSurfaceModes[kind_index(kind)];
}
std::string surface_mode_for(retrieval::SuggestionKind kind, std::uint8_t confidence_pct) {
  return confidence_pct > 89 ? "confirm_card" : std::string(kind_surface_mode(kind));
}

// The type name is part of the hashed text, so the same key under two kinds gives two ids, while "
// Foo " and "foo" under one kind give the same id. Renaming an entry in the type name table would
// change the ids computed for that kind.
std::string suggestion_id(retrieval::SuggestionKind kind, std::string_view key) {
  const auto text = fmt::format("{}:{}", kind_type_name(kind),
                                util::ascii_lower(util::trim_unicode_whitespace(key)));
  return util::sha256_hex(text).substr(0, 14);
}

std::string slugify_name(std::string_view text, std::size_t max_len) {
  std::string s;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = util::decode_utf8(text, i);
    // The range check comes first because isalnum is defined only for values that fit an unsigned
    // char. Everything outside ASCII letters and digits becomes a hyphen, and a run of such
    // characters yields just one: "Café Bar" gives "caf-bar".
    if (c.cp < 0x80 && std::isalnum(static_cast<unsigned char>(c.cp))) {
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c.cp)));
    } else if (s.empty() || s.back() != '-') {
      s += '-';
    }
    i += c.len;
  }
  auto first = s.find_first_not_of('-');
  if (first == std::string::npos) return "zorv-item";
  s = s.substr(first, s.find_last_not_of('-') - first + 1);
  // By now the slug is pure ASCII, so cutting at a byte count cannot split a character. The cut
  // may end on a hyphen, which is removed next: "caf-bar" with a limit of 4 becomes "caf-" and
  // then "caf". A limit of 0 leaves nothing and returns the fallback name.
  if (s.size() > max_len) s.resize(max_len);
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s.empty() ? "zorv-item" : s;
}

// Accepts short aliases beside the full names, ignoring ASCII case and outer whitespace, but the
// word must match whole. " Rule " gives the global rule kind, whereas "rules" gives no kind.
std::optional<retrieval::SuggestionKind> parse_suggestion_kind(std::string_view word) {
  const auto w = util::ascii_lower(util::trim_unicode_whitespace(word));
  if (w.empty()) return std::nullopt;
  using K = retrieval::SuggestionKind;
  static const std::array<std::pair<std::string_view, K>, 20> table = {{
      {"skill", K::create_skill},
      {"create_skill", K::create_skill},
      {"upgrade_skill", K::upgrade_skill},
      {"workflow", K::create_workflow},
      {"create_workflow", K::create_workflow},
      {"mcp", K::save_mcp_chain},
      {"mcp_chain", K::save_mcp_chain},
      {"tool_chain", K::save_mcp_chain},
      {"save_mcp_chain", K::save_mcp_chain},
      {"memory", K::update_memory_rule},
      {"memory_rule", K::update_memory_rule},
      {"update_memory_rule", K::update_memory_rule},
      {"rule", K::update_global_rule},
      {"global_rule", K::update_global_rule},
      {"update_global_rule", K::update_global_rule},
      {"guardrail", K::add_guardrail},
      {"add_guardrail", K::add_guardrail},
      {"model_optimization", K::model_optimization},
      {"git_hygiene", K::git_hygiene},
      {"guardrail_check", K::guardrail_check},
  }};
  for (const auto& [name, kind] : table) {
    if (name == w) return kind;
  }
  return std::nullopt;
}

std::filesystem::path suggestions_json_path(const core::HomeLayout& home) {
  return home.root() / "suggestions.json";
}

json::Value suggestion_to_stored_json(const retrieval::ImprovementSuggestion& s) {
  return record_kit::write_record_ordered(s);
}

Json improvement_suggestion_to_json(const retrieval::ImprovementSuggestion& s) {
  return record_kit::write_record(s);
}

Result<retrieval::ImprovementSuggestion> suggestion_from_json(const json::Value& value) {
  return record_kit::decode_value<retrieval::ImprovementSuggestion>(value);
}

// One record that fails to decode rejects the whole list, rather than being dropped and then lost
// at the next save. Blank category and surface mode are filled from the kind and confidence, so
// code that gets its list from here can rely on both; the filled values reach the file when the
// list is next saved.
std::optional<std::vector<retrieval::ImprovementSuggestion>> parse_suggestions(
    std::string_view text) {
  auto parsed = parse_store_array(text);
  if (!parsed) return std::nullopt;
  std::vector<retrieval::ImprovementSuggestion> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto s = suggestion_from_json(item);
    if (!s) return std::nullopt;
    if (s->category.empty()) s->category = std::string(kind_category(s->kind));
    if (s->surface_mode.empty()) s->surface_mode = surface_mode_for(s->kind, s->confidence_pct);
    out.push_back(std::move(*s));
  }
  return out;
}

std::shared_ptr<const std::vector<retrieval::ImprovementSuggestion>> suggestions_snapshot(
    const core::HomeLayout& home) {
  // One cache object serves the whole process, whichever home is passed in.
  static StoreCache<std::vector<retrieval::ImprovementSuggestion>> cache;
  return list_store_snapshot(cache, suggestions_json_path(home), parse_suggestions);
}

std::vector<retrieval::ImprovementSuggestion> load_suggestions(const core::HomeLayout& home) {
  // Returns a copy, so the caller may edit the list without touching the snapshot other readers
  // hold.
  return *suggestions_snapshot(home);
}

std::vector<retrieval::ImprovementSuggestion> load_suggestions_for_change(
    const core::HomeLayout& home) {
  return load_list_store_for_change<retrieval::ImprovementSuggestion>(suggestions_json_path(home),
                                                                      parse_suggestions);
}

// Writes the complete list in the order given, so a record missing from the argument disappears
// from the store.
Status save_suggestions(const core::HomeLayout& home,
                        const std::vector<retrieval::ImprovementSuggestion>& list) {
  json::Value arr = json::Value::array();
  for (const auto& s : list) arr.push_back(suggestion_to_stored_json(s));
  return replace_file(suggestions_json_path(home), pretty_json_line(arr));
}

std::string lessons_and_suggestions_json(
    const std::vector<LessonRecord>& lessons,
    const std::vector<retrieval::ImprovementSuggestion>& suggestions) {
  return json::write_compact(
      record_kit::write_record_ordered(LessonsAndSuggestions{lessons, suggestions}));
}

}  // namespace zorv::learning
