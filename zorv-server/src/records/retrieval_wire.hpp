/*
 * Ties the C++ retrieval types to their JSON form. The `ValueTraits` specialisations cover the
 * scopes and enumerations, whose name lists come first because the traits below take them as
 * template arguments or index them in the source file. The `RecordInfo` specialisations describe
 * each struct as a name, a type id and a tuple of fields, where every entry pairs a wire name with
 * a member pointer. A member added to a struct stays out of its description until it gets an entry
 * in that tuple.
 */
#pragma once

// The wire form of the retrieval pipeline's records: the scopes and enumerations its request
// reads and the result records it returns, which the retrieval service interface, the
// retrieval tools and their tests share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ids.hpp"
#include "record_kit/record.hpp"
#include "retrieval/retrieval_records.hpp"

namespace zorv::records {

// The tools name the record kit's templates and helpers unqualified.
using namespace record_kit;

// The order must follow `AgentScope::Kind`, because writing indexes the list with the kind's
// value. Swapping "current" and "all" would compile and silently exchange the two scopes on the
// wire.
inline constexpr std::array<std::string_view, 3> kAgentScopeNames = {"current", "specific", "all"};
// Read by the same templates as the agent list, so "specific" must stay at the position of
// `Kind::specific`; the map form takes its key from there.
inline constexpr std::array<std::string_view, 3> kCrossProjectScopeNames = {"active_only",
                                                                            "specific", "all"};
// The schema for these names is written out separately in the source file, so a new profile needs
// an entry in both places.
inline constexpr std::array<std::string_view, 4> kBudgetProfileNames = {"auto", "memory_heavy",
                                                                        "balanced", "rag_heavy"};
// The band's schema is generated from this list, so a change here reaches the schema without
// further edits. The upper case is part of the wire form.
inline constexpr std::array<std::string_view, 3> kCragBandNames = {"HIGH", "AMBIGUOUS", "REJECT"};

}  // namespace zorv::records

namespace zorv::record_kit {

// ---- Enumerations: readers, writers and schemas ----

template <>
struct ValueTraits<retrieval::AgentScope> {
  // Takes a plain name as a string or a one-key object with the ids, and assigns `out` only on
  // success.
  static DecodeStatus decode(const Json& v, retrieval::AgentScope& out);
  // Ids held by a scope whose kind is not `specific` are dropped, so such a value does not survive
  // a round trip unchanged.
  static Json write(const retrieval::AgentScope& v);
  // The reference points to a function-local static, so callers may keep it while the program
  // runs.
  static const SchemaTypeInfo& type_info();
};

// An explicit specialisation must be declared before its first use in a translation unit, so code
// that reads or writes this scope has to include this header.
template <>
struct ValueTraits<retrieval::CrossProjectScope> {
  static DecodeStatus decode(const Json& v, retrieval::CrossProjectScope& out);
  static Json write(const retrieval::CrossProjectScope& v);
  static const SchemaTypeInfo& type_info();
};

// Reading and writing come from the base, driven by the name list; only the schema is given here,
// since its alternatives carry descriptions.
template <>
struct ValueTraits<retrieval::BudgetProfile>
    : UnitEnumTraits<retrieval::BudgetProfile, records::kBudgetProfileNames> {
  static const SchemaTypeInfo& type_info();
};

// Takes its reader and writer from the base too; its own `type_info` gives the schema the type id
// prefix that the other retrieval enumerations use.
template <>
struct ValueTraits<retrieval::CragBand>
    : UnitEnumTraits<retrieval::CragBand, records::kCragBandNames> {
  static const SchemaTypeInfo& type_info();
};

// ---- Record descriptions ----
// (ImprovementSuggestion and SuggestionKind are described beside their struct in the core.)

#define ZORV_RETRIEVAL_ID(name) "zorv_core::federation::ctx_retrieve::" name

// Both head hashes are nullable while the branch, the change flag and the diff stat are required,
// so a delta can be described even when a hash is absent.
template <>
struct RecordInfo<retrieval::GitDelta> {
  static constexpr std::string_view name = "GitDelta";
  // The macro joins two adjacent string literals at compile time, here into
  // "zorv_core::federation::ctx_retrieve::GitDelta"; its argument must therefore be a literal, not
  // a variable.
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("GitDelta");
  // The return type is deduced because the tuple's type changes with each field added, removed or
  // retyped.
  static const auto& fields() {
    using R = retrieval::GitDelta;
    // Built on the first call and shared afterwards. The quoted names are the wire contract:
    // renaming a C++ member means changing only the pointer, while changing the quoted name breaks
    // the JSON's readers.
    static const auto f =
        std::tuple{required("branch", &R::branch), nullable("stored_head_sha", &R::stored_head_sha),
                   nullable("current_head_sha", &R::current_head_sha),
                   required("changed", &R::changed), required("diff_stat", &R::diff_stat)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::PprRelatedSummary> {
  static constexpr std::string_view name = "PprRelatedSummary";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("PprRelatedSummary");
  static const auto& fields() {
    using R = retrieval::PprRelatedSummary;
    // Four required fields, so no part of a related node may be left out.
    static const auto f = std::tuple{required("id", &R::id), required("kind", &R::kind),
                                     required("label", &R::label), required("score", &R::score)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::SkillIndexMatch> {
  static constexpr std::string_view name = "SkillIndexMatch";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("SkillIndexMatch");
  static const auto& fields() {
    using R = retrieval::SkillIndexMatch;
    // `eval_score` may be null, and `description` is the one field with a default value, through a
    // descriptor of its own kind that no other record here uses.
    static const auto f = std::tuple{required("agent_id", &R::agent_id),
                                     required("skill_name", &R::skill_name),
                                     required("path", &R::path),
                                     required("verified", &R::verified),
                                     nullable("eval_score", &R::eval_score),
                                     defaulted_unlisted("description", &R::description, "")};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::McpIndexMatch> {
  static constexpr std::string_view name = "McpIndexMatch";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("McpIndexMatch");
  static const auto& fields() {
    using R = retrieval::McpIndexMatch;
    // All four fields are required, unlike the skill match above with its nullable score.
    static const auto f =
        std::tuple{required("agent_id", &R::agent_id), required("server_name", &R::server_name),
                   required("transport", &R::transport), required("pinned", &R::pinned)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::SkillGateOption> {
  static constexpr std::string_view name = "SkillGateOption";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("SkillGateOption");
  static const auto& fields() {
    using R = retrieval::SkillGateOption;
    // Every field is required, the reason and the score included, so an option cannot be described
    // without saying why it was picked.
    static const auto f = std::tuple{required("skill_name", &R::skill_name),
                                     required("path", &R::path), required("reason", &R::reason),
                                     required("relevance_score", &R::relevance_score)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::SkillGateProposal> {
  static constexpr std::string_view name = "SkillGateProposal";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("SkillGateProposal");
  static const auto& fields() {
    using R = retrieval::SkillGateProposal;
    // The flag, the instruction and the list are all required, so the list has to be present even
    // when nothing is recommended.
    static const auto f = std::tuple{required("should_ask_user", &R::should_ask_user),
                                     required("prompt_instruction", &R::prompt_instruction),
                                     required("recommended_skills", &R::recommended_skills)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::ImpactNode> {
  static constexpr std::string_view name = "ImpactNode";
  // Written in full because the macro's prefix does not fit: the id lies under `ppr`, not
  // `ctx_retrieve`.
  static constexpr std::string_view type_id = "zorv_core::federation::ppr::ImpactNode";
  static const auto& fields() {
    using R = retrieval::ImpactNode;
    // Only `file_path` is nullable, which lets a node without a file keep its id, label, kind and
    // hop.
    static const auto f =
        std::tuple{required("id", &R::id), required("label", &R::label), required("kind", &R::kind),
                   required("hop", &R::hop), nullable("file_path", &R::file_path)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::ProjectFtsHit> {
  static constexpr std::string_view name = "ProjectFtsHit";
  // Another id outside the macro's prefix. Moving it under the macro would change the type's
  // identity in the schema.
  static constexpr std::string_view type_id = "zorv_core::projects::deep_indexer::ProjectFtsHit";
  static const auto& fields() {
    using R = retrieval::ProjectFtsHit;
    static const auto f = std::tuple{
        required("project_id", &R::project_id),       required("display_name", &R::display_name),
        required("root_path", &R::root_path),         required("primary_stack", &R::primary_stack),
        required("active_branch", &R::active_branch), required("summary", &R::summary)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::CtxHit> {
  static constexpr std::string_view name = "CtxHit";
  static constexpr std::string_view type_id = "zorv_server::handler::CtxHit";
  static const auto& fields() {
    using R = retrieval::CtxHit;
    // `line_number` is the only nullable field. The overall score, the band score and the boost
    // are separate required numbers, so a reader can see each beside the others.
    static const auto f = std::tuple{required("id", &R::id),
                                     required("provenance_id", &R::provenance_id),
                                     nullable("line_number", &R::line_number),
                                     required("doc_path", &R::doc_path),
                                     required("kind", &R::kind),
                                     required("agent_id", &R::agent_id),
                                     required("project_id", &R::project_id),
                                     required("visibility", &R::visibility),
                                     required("precedence_tier", &R::precedence_tier),
                                     required("score", &R::score),
                                     required("crag_score", &R::crag_score),
                                     required("ppr_boost", &R::ppr_boost),
                                     required("verbatim_verified", &R::verbatim_verified),
                                     required("snippet", &R::snippet)};
    return f;
  }
};

template <>
struct RecordInfo<retrieval::CtxRetrieveResult> {
  static constexpr std::string_view name = "CtxRetrieveResult";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("CtxRetrieveResult");
  static const auto& fields() {
    using R = retrieval::CtxRetrieveResult;
    using Texts = std::vector<std::string>;
    // Three ways of being absent are kept apart: `nullable` for the branch, capsule and git delta,
    // `optional` for the skill gate and the suggestion prompt, and `defaulted` for the eight lists
    // that fall back to empty. Exchanging one descriptor for another changes the wire contract
    // even though the member stays the same.
    static const auto f =
        std::tuple{required("isolated", &R::isolated),
                   required("nda_wall_enforced", &R::nda_wall_enforced),
                   required("status", &R::status),
                   required("crag_band", &R::crag_band),
                   required("verification_recommended", &R::verification_recommended),
                   nullable("active_branch", &R::active_branch),
                   nullable("session_capsule", &R::session_capsule),
                   nullable("git_delta", &R::git_delta),
                   required("budget_ratio", &R::budget_ratio),
                   required("hits", &R::hits),
                   required("ppr_related", &R::ppr_related),
                   required("impact_radius", &R::impact_radius),
                   required("matched_skills", &R::matched_skills),
                   required("matched_mcps", &R::matched_mcps),
                   defaulted("avoid_repeating", &R::avoid_repeating, Texts{}),
                   defaulted("do_rules", &R::do_rules, Texts{}),
                   defaulted("do_not_rules", &R::do_not_rules, Texts{}),
                   defaulted("tool_routing_rules", &R::tool_routing_rules, Texts{}),
                   optional("skill_gate", &R::skill_gate),
                   defaulted("live_tips", &R::live_tips, Texts{}),
                   defaulted("recommended_mcp_chain", &R::recommended_mcp_chain, Texts{}),
                   defaulted("matched_projects", &R::matched_projects,
                             std::vector<retrieval::ProjectFtsHit>{}),
                   defaulted("pending_suggestions", &R::pending_suggestions,
                             std::vector<retrieval::ImprovementSuggestion>{}),
                   optional("suggestion_prompt_markdown", &R::suggestion_prompt_markdown),
                   required("brief_markdown", &R::brief_markdown),
                   required("approx_tokens", &R::approx_tokens)};
    return f;
  }
};

#undef ZORV_RETRIEVAL_ID

}  // namespace zorv::record_kit
