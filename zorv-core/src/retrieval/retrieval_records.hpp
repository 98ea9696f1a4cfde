/*
 * Plain data that passes through a retrieval: CtxRetrieveRequest goes in, and CtxRetrieveResult
 * comes out with hits, related graph items, index matches, rules and suggestions as separate lists
 * beside the rendered brief. The structs do not check themselves, so agreement between their
 * fields is up to the code that fills them. The last part tells record_kit how to read and
 * announce suggestions: ValueTraits handles the kind, and the tuple in RecordInfo ties each
 * ImprovementSuggestion member to its JSON name and its rule for absence. Names, order and
 * defaults in that tuple are therefore part of the stored format.
 */
#pragma once

// The records of one context retrieval: what a caller asks and what it gets back.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "projects/catalog.hpp"
#include "record_kit/record.hpp"
#include "retrieval/ppr.hpp"

namespace zorv::retrieval {

// Equality compares the id list whatever the kind is, so two scopes of Kind::all differ if one
// still carries ids. Clear the list when changing the kind away from specific.
struct AgentScope {
  enum class Kind : std::uint8_t { current, specific, all };
  Kind kind = Kind::all;
  std::vector<std::string> specific;  // agent ids, for Kind::specific
  friend bool operator==(const AgentScope&, const AgentScope&) = default;
};

// Which projects' chunks a retrieval keeps.
struct CrossProjectScope {
  enum class Kind : std::uint8_t { active_only, specific, all };
  // Narrower than the default of AgentScope: a request left as built covers all agents but only
  // the active project.
  Kind kind = Kind::active_only;
  std::vector<std::string> specific;  // project ids, for Kind::specific
  friend bool operator==(const CrossProjectScope&, const CrossProjectScope&) = default;
};

enum class BudgetProfile : std::uint8_t { auto_split, memory_heavy, balanced, rag_heavy };
enum class CragBand : std::uint8_t { high, ambiguous, reject };

enum class SuggestionKind : std::uint8_t {
  create_skill,
  upgrade_skill,
  create_workflow,
  save_mcp_chain,
  update_memory_rule,
  update_global_rule,
  add_guardrail,
  model_optimization,
  git_hygiene,
  guardrail_check,
};

// Listed in enumerator order, so add_guardrail has value 6 and its name sits at index 6. Change
// both together: an eleventh name would not compile with size 10, but a missing one compiles and
// leaves an empty view at the end.
inline constexpr std::array<std::string_view, 10> kSuggestionKindNames = {
    "create_skill",       "upgrade_skill",      "create_workflow", "save_mcp_chain",
    "update_memory_rule", "update_global_rule", "add_guardrail",   "model_optimization",
    "git_hygiene",        "guardrail_check"};

// Either head may be unknown, so test both optionals before reading them; changed is stored
// separately and is not derived from them here.
struct GitDelta {
  std::string branch;
  std::optional<std::string> stored_head_sha;
  std::optional<std::string> current_head_sha;
  bool changed = false;
  std::string diff_stat;
};

struct PprRelatedSummary {
  std::string id;
  std::string kind;
  std::string label;
  double score = 0;
};

struct SkillIndexMatch {
  std::string agent_id;
  std::string skill_name;
  std::string path;
  bool verified = false;
  // Empty means there is no score, which differs from a score of 0.
  std::optional<double> eval_score;
  std::string description;
};

struct McpIndexMatch {
  std::string agent_id;
  std::string server_name;
  std::string transport;
  bool pinned = false;
};

struct SkillGateOption {
  std::string skill_name;
  std::string path;
  std::string reason;
  double relevance_score = 0;
};

struct SkillGateProposal {
  bool should_ask_user = false;
  std::string prompt_instruction;
  std::vector<SkillGateOption> recommended_skills;
};

// A project the catalog's full-text search matched, as the catalog reads it.
using ProjectFtsHit = projects::ProjectFtsHit;

// A suggestion built in code starts with empty category and surface_mode, while one decoded
// without them gets "rule" and "footer". Code that creates suggestions has to set both itself to
// get the same values.
struct ImprovementSuggestion {
  std::string id;
  SuggestionKind kind = SuggestionKind::create_skill;
  std::string category;
  std::string title;
  std::string rationale;
  std::optional<std::string> target_path;
  nlohmann::json payload;
  // The type allows up to 255, so it does not keep the percentage within 100.
  std::uint8_t confidence_pct = 0;
  std::string status;
  std::string created_at;
  std::string surface_mode;
  std::optional<std::string> last_surfaced_at;
  std::optional<std::string> snoozed_until;
  std::optional<std::string> project_scope;
  std::vector<std::string> tags;
};

struct CtxHit {
  std::string id;
  std::string provenance_id;
  std::optional<std::uint64_t> line_number;
  std::string doc_path;
  std::string kind;
  std::string agent_id;
  std::string project_id;
  std::string visibility;
  std::string precedence_tier;
  double score = 0;
  double crag_score = 0;
  double ppr_boost = 0;
  bool verbatim_verified = false;
  std::string snippet;
};

// A default-built result already says CragBand::high, with an empty status and no recommendation
// to verify. Code that fills it must set these three itself, even when no hits were found, or the
// result reads as confident.
struct CtxRetrieveResult {
  bool isolated = false;
  bool nda_wall_enforced = false;
  std::string status;
  CragBand crag_band = CragBand::high;
  bool verification_recommended = false;
  std::optional<std::string> active_branch;
  std::optional<std::string> session_capsule;
  std::optional<GitDelta> git_delta;
  std::string budget_ratio;
  std::vector<CtxHit> hits;
  std::vector<PprRelatedSummary> ppr_related;
  std::vector<ImpactNode> impact_radius;
  std::vector<SkillIndexMatch> matched_skills;
  std::vector<McpIndexMatch> matched_mcps;
  std::vector<std::string> avoid_repeating;
  std::vector<std::string> do_rules;
  std::vector<std::string> do_not_rules;
  std::vector<std::string> tool_routing_rules;
  std::optional<SkillGateProposal> skill_gate;
  std::vector<std::string> live_tips;
  std::vector<std::string> recommended_mcp_chain;
  std::vector<ProjectFtsHit> matched_projects;
  std::vector<ImprovementSuggestion> pending_suggestions;
  std::optional<std::string> suggestion_prompt_markdown;
  std::string brief_markdown;
  std::uint64_t approx_tokens = 0;
};

// What `retrieve_context` takes: the retrieval tools decode it from their arguments, other
// callers build one. Its initial values are the defaults the tools announce.
struct CtxRetrieveRequest {
  // (high, ambiguous) confidence thresholds; none means 0.6 and 0.35.
  std::optional<std::pair<double, double>> crag_thresholds;
  std::string query;
  std::string agent_id;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> git_branch;
  std::optional<std::string> as_of_valid;
  AgentScope agent_scope;
  CrossProjectScope cross_project_scope;
  std::uint64_t max_tokens = 700;
  std::uint64_t limit = 5;
  BudgetProfile budget_profile = BudgetProfile::auto_split;
};

}  // namespace zorv::retrieval

namespace zorv::record_kit {

// A kind is a name as a string or as {"name": null}; any other form is the wrong type.
template <>
struct ValueTraits<retrieval::SuggestionKind>
    : UnitEnumTraits<retrieval::SuggestionKind, retrieval::kSuggestionKindNames> {
  // Declared here, this decode hides one of the same name inherited from UnitEnumTraits. Both
  // "git_hygiene" and {"git_hygiene": null} are accepted and give the same kind.
  static DecodeStatus decode(const Json& v, retrieval::SuggestionKind& out) {
    return decode_unit_enum_strictly(v, out, retrieval::kSuggestionKindNames,
                                     "enum SuggestionKind");
  }
  static const SchemaTypeInfo& type_info() {
    // Built once, on the first call, and shared afterwards, so the returned reference stays valid
    // for later callers.
    static const SchemaTypeInfo info{"zorv_core::learning::suggester::SuggestionKind",
                                     "SuggestionKind", false, [](SchemaBuildContext&) {
                                       Json names = Json::array();
                                       // Reading the names from the shared array keeps the schema
                                       // in step with decoding: a name added there is announced
                                       // without a change here.
                                       for (auto n : retrieval::kSuggestionKindNames)
                                         names.push_back(n);
                                       // Two pairs that each begin with a string make nlohmann
                                       // build an object, not an array. The schema announces only
                                       // the string form, although decode also takes the object
                                       // form.
                                       return Json{{"enum", std::move(names)}, {"type", "string"}};
                                     }};
    return info;
  }
};

// Results announce every field as required. The stored form may leave out `category`
// ("rule"), `payload` (null), `surface_mode` ("footer"), the three times and scopes and
// `tags`, and may be an array of its first ten to fifteen values; those defaults are never
// announced.
template <>
struct RecordInfo<retrieval::ImprovementSuggestion> {
  static constexpr std::string_view name = "ImprovementSuggestion";
  static constexpr std::string_view type_id =
      "zorv_core::learning::suggester::ImprovementSuggestion";
  static constexpr std::string_view array_length_text =
      "invalid length, expected struct ImprovementSuggestion";
  // The return type is deduced from the body, so this definition has to come before any use of
  // fields().
  static const auto& fields() {
    using R = retrieval::ImprovementSuggestion;
    using Text = std::string;
    using OptionalText = std::optional<std::string>;
    // Position matters because the stored form may be an array: the tenth value is created_at, and
    // the five after it, surface_mode to tags, can be cut off. Inserting or moving a field would
    // make old arrays decode into the wrong members, so a new one belongs at the end with a
    // generated default. In an array, category and payload still need their places, third and
    // seventh, although an object may leave them out. The type of target_path is optional too, but
    // it is not among the fields that may be left out.
    static const auto f =
        std::tuple{required("id", &R::id),
                   required("kind", &R::kind),
                   generated(
                       "category", &R::category, +[] { return Text("rule"); }),
                   required("title", &R::title),
                   required("rationale", &R::rationale),
                   nullable("target_path", &R::target_path),
                   generated(
                       "payload", &R::payload, +[] { return Json(); }),
                   required("confidence_pct", &R::confidence_pct),
                   required("status", &R::status),
                   required("created_at", &R::created_at),
                   generated(
                       "surface_mode", &R::surface_mode, +[] { return Text("footer"); }),
                   generated(
                       "last_surfaced_at", &R::last_surfaced_at, +[] { return OptionalText(); }),
                   generated(
                       "snoozed_until", &R::snoozed_until, +[] { return OptionalText(); }),
                   generated(
                       "project_scope", &R::project_scope, +[] { return OptionalText(); }),
                   generated(
                       "tags", &R::tags, +[] { return std::vector<std::string>(); })};
    return f;
  }
};

}  // namespace zorv::record_kit
