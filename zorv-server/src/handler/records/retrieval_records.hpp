/*
 * Defines how the arguments and results of the retrieval and memory tools map to JSON. Parameter
 * structs come first, then RecordInfo and ValueTraits specializations tell the record kit the
 * keys, defaults and schemas. Arguments are decoded through the parameter descriptions, and a
 * retrieval result is written through the CtxRetrieveResult description, which in turn uses the
 * smaller records described before it. The structs' own initializers apply to values built in C++,
 * while the descriptions' defaults apply to keys a caller leaves out.
 */
#pragma once

// The records of context retrieval as the retrieval tools receive and return them. The
// retrieval pipeline fills them through the RetrievalService interface.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "federation/retrieval/retrieval_records.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler::records {

// The tools name the record kit's templates and helpers unqualified.
using namespace record_kit;

// The records themselves belong to the retrieval pipeline in the core.
using federation::AgentScope;
using federation::BudgetProfile;
using federation::CragBand;
using federation::CrossProjectScope;
using federation::CtxHit;
using federation::CtxRetrieveResult;
using federation::GitDelta;
using federation::ImpactNode;
using federation::ImprovementSuggestion;
using federation::McpIndexMatch;
using federation::PprRelatedSummary;
using federation::ProjectFtsHit;
using federation::SkillGateOption;
using federation::SkillGateProposal;
using federation::SkillIndexMatch;
using federation::SuggestionKind;

// In both scope lists "specific" is the word that comes with a list of names, as in {"specific":
// ["codex"]}.
inline constexpr std::array<std::string_view, 3> kAgentScopeNames = {"current", "specific", "all"};
inline constexpr std::array<std::string_view, 3> kCrossProjectScopeNames = {"active_only",
                                                                            "specific", "all"};
// Passed to UnitEnumTraits together with the enum, so the words have to stay in step with the
// enumerators: "auto" stands for auto_split, since auto is a C++ keyword and cannot name an
// enumerator.
inline constexpr std::array<std::string_view, 4> kBudgetProfileNames = {"auto", "memory_heavy",
                                                                        "balanced", "rag_heavy"};
// These words are in capitals, unlike those of the other enumerations here, and are part of the
// JSON format.
inline constexpr std::array<std::string_view, 3> kCragBandNames = {"HIGH", "AMBIGUOUS", "REJECT"};

// Used for a missing agent id in four parameter records. Their help texts spell the same name out,
// so a change here has to be carried into those texts.
inline constexpr std::string_view kDefaultAgentId = "vovoreroder";

// Parameter records of the retrieval and memory tools.

struct CtxRetrieveParams {
  std::string query;
  // Empty in a struct built in C++; a decoded call without the key holds kDefaultAgentId.
  std::string agent_id;
  std::optional<std::string> project_root;
  std::optional<std::string> git_branch;
  // No initializer here: a struct built directly takes the scope type's own default, while a
  // decoded call without the key gets "all".
  AgentScope agent_scope;
  // A decoded call that omits this gets "active_only", narrower than the default for agents.
  CrossProjectScope cross_project_scope;
  BudgetProfile budget_profile = BudgetProfile::auto_split;
  // Left unset when the caller names no cap, so that case can be told from a number; the
  // description announces 700 for it and a range of 300 to 700.
  std::optional<std::uint64_t> max_tokens;
  // A decoded call gets 5 when the key is missing, so a zero comes from C++ code or from a caller
  // who sent it.
  std::uint64_t limit = 0;
  std::optional<std::string> as_of_valid;
};

struct TruthLookupParams {
  std::string query;
  // The query is required on its own, so library and claim add to it without replacing it.
  std::optional<std::string> library;
  std::optional<std::string> claim;
  std::optional<std::string> project_root;
  bool allow_external = true;
};

struct ToolHandoffCapsuleParams {
  // The source falls back to the default agent, but the destination has no default, so a call has
  // to name to_agent.
  std::string from_agent;
  std::string to_agent;
  std::optional<std::string> project_root;
  std::optional<std::string> note;
};

struct ToolCompressContextParams {
  std::string text;
  // As with limit above, the number a caller gets by omission is in the description: 450, not 0.
  std::uint64_t target_tokens = 0;
  std::optional<std::string> focus_query;
};

struct ToolDigestMediaParams {
  std::string file_path;
  std::optional<std::string> prompt_hint;
};

struct ToolListPersistedMemoriesParams {
  std::string agent_id;
  std::optional<std::string> query;
  std::uint64_t limit = 0;
};

struct ToolDeleteMemoryDocParams {
  std::string agent_id;
  // Meant to be copied unchanged from a listing of the same agent's database.
  std::string doc_path;
};

}  // namespace zorv::handler::records

namespace zorv::record_kit {

// ---- Enumerations: readers, writers and schemas ----

template <>
struct ValueTraits<handler::records::AgentScope> {
  // A scope is either a bare word or an object with names, so it is not a plain list of words as
  // UnitEnumTraits takes and has its own three functions. "all" and {"specific": ["codex",
  // "grok"]} are both valid input.
  static DecodeStatus decode(const Json& v, handler::records::AgentScope& out);
  static Json write(const handler::records::AgentScope& v);
  static const SchemaTypeInfo& type_info();
};

template <>
struct ValueTraits<handler::records::CrossProjectScope> {
  // The same two input shapes as for agents; the bare words are "active_only" and "all".
  static DecodeStatus decode(const Json& v, handler::records::CrossProjectScope& out);
  static Json write(const handler::records::CrossProjectScope& v);
  static const SchemaTypeInfo& type_info();
};

template <>
struct ValueTraits<handler::records::BudgetProfile>
    : UnitEnumTraits<handler::records::BudgetProfile, handler::records::kBudgetProfileNames> {
  // Reading and writing come from the base, which gets the words from the array; the schema is
  // given separately.
  static const SchemaTypeInfo& type_info();
};

template <>
struct ValueTraits<handler::records::CragBand>
    : UnitEnumTraits<handler::records::CragBand, handler::records::kCragBandNames> {
  // As for the budget profile, the base handles the words and this adds the schema.
  static const SchemaTypeInfo& type_info();
};

// ---- Record descriptions ----
// (ImprovementSuggestion and SuggestionKind are described beside their struct in the core.)

#define ZORV_RETRIEVAL_ID(name) "zorv_core::federation::ctx_retrieve::" name

template <>
struct RecordInfo<handler::records::GitDelta> {
  static constexpr std::string_view name = "GitDelta";
  // The macro joins adjacent string literals, so this is
  // "zorv_core::federation::ctx_retrieve::GitDelta"; its argument has to be a literal, not a
  // variable.
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("GitDelta");
  // As in the other descriptions here, the tuple is created on the first call, which C++ makes
  // thread-safe, and the returned reference stays valid for the rest of the program.
  static const auto& fields() {
    using R = handler::records::GitDelta;
    // Either hash may be null on its own, so a missing commit can be told apart from an empty
    // text; changed and diff_stat are expected in either case.
    static const auto f =
        std::tuple{required("branch", &R::branch), nullable("stored_head_sha", &R::stored_head_sha),
                   nullable("current_head_sha", &R::current_head_sha),
                   required("changed", &R::changed), required("diff_stat", &R::diff_stat)};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::PprRelatedSummary> {
  static constexpr std::string_view name = "PprRelatedSummary";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("PprRelatedSummary");
  static const auto& fields() {
    using R = handler::records::PprRelatedSummary;
    static const auto f = std::tuple{required("id", &R::id), required("kind", &R::kind),
                                     required("label", &R::label), required("score", &R::score)};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::SkillIndexMatch> {
  static constexpr std::string_view name = "SkillIndexMatch";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("SkillIndexMatch");
  static const auto& fields() {
    using R = handler::records::SkillIndexMatch;
    // A null eval_score means there is no score, which differs from a score of 0. An absent
    // description is read as an empty text.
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
struct RecordInfo<handler::records::McpIndexMatch> {
  static constexpr std::string_view name = "McpIndexMatch";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("McpIndexMatch");
  static const auto& fields() {
    using R = handler::records::McpIndexMatch;
    static const auto f =
        std::tuple{required("agent_id", &R::agent_id), required("server_name", &R::server_name),
                   required("transport", &R::transport), required("pinned", &R::pinned)};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::SkillGateOption> {
  static constexpr std::string_view name = "SkillGateOption";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("SkillGateOption");
  static const auto& fields() {
    using R = handler::records::SkillGateOption;
    static const auto f = std::tuple{required("skill_name", &R::skill_name),
                                     required("path", &R::path), required("reason", &R::reason),
                                     required("relevance_score", &R::relevance_score)};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::SkillGateProposal> {
  static constexpr std::string_view name = "SkillGateProposal";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("SkillGateProposal");
  static const auto& fields() {
    using R = handler::records::SkillGateProposal;
    // The recommended skills are records of their own, so SkillGateOption has to be described
    // above this point.
    static const auto f = std::tuple{required("should_ask_user", &R::should_ask_user),
                                     required("prompt_instruction", &R::prompt_instruction),
                                     required("recommended_skills", &R::recommended_skills)};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::ImpactNode> {
  static constexpr std::string_view name = "ImpactNode";
  // Written in full because this id lies outside the prefix that the macro adds.
  static constexpr std::string_view type_id = "zorv_core::federation::ppr::ImpactNode";
  static const auto& fields() {
    using R = handler::records::ImpactNode;
    // file_path can be null, for a node that has no file, while id, label, kind and hop are
    // required of every node.
    static const auto f =
        std::tuple{required("id", &R::id), required("label", &R::label), required("kind", &R::kind),
                   required("hop", &R::hop), nullable("file_path", &R::file_path)};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::ProjectFtsHit> {
  static constexpr std::string_view name = "ProjectFtsHit";
  // Another id outside the macro's prefix, this time under the projects module.
  static constexpr std::string_view type_id = "zorv_core::projects::deep_indexer::ProjectFtsHit";
  static const auto& fields() {
    using R = handler::records::ProjectFtsHit;
    static const auto f = std::tuple{
        required("project_id", &R::project_id),       required("display_name", &R::display_name),
        required("root_path", &R::root_path),         required("primary_stack", &R::primary_stack),
        required("active_branch", &R::active_branch), required("summary", &R::summary)};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::CtxHit> {
  static constexpr std::string_view name = "CtxHit";
  // The text names the server's handler although the struct is the federation module's. The id is
  // not computed from the C++ type, so moving the struct does not alter it.
  static constexpr std::string_view type_id = "zorv_server::handler::CtxHit";
  static const auto& fields() {
    using R = handler::records::CtxHit;
    // A hit without a line can hold null for line_number, so 0 is not needed as a marker. score,
    // crag_score and ppr_boost are separate keys, and a reader gets all three rather than one
    // combined number.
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
struct RecordInfo<handler::records::CtxRetrieveResult> {
  static constexpr std::string_view name = "CtxRetrieveResult";
  static constexpr std::string_view type_id = ZORV_RETRIEVAL_ID("CtxRetrieveResult");
  static const auto& fields() {
    using R = handler::records::CtxRetrieveResult;
    using Texts = std::vector<std::string>;
    // Absence takes different forms here: nullable keys such as git_delta can hold null, while
    // lists with a default are read as empty when the key is missing, so code that walks them
    // needs no null check. Element types such as CtxHit need their descriptions above this one,
    // because a specialization has to be declared before a use that would instantiate it.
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
                             std::vector<handler::records::ProjectFtsHit>{}),
                   defaulted("pending_suggestions", &R::pending_suggestions,
                             std::vector<handler::records::ImprovementSuggestion>{}),
                   optional("suggestion_prompt_markdown", &R::suggestion_prompt_markdown),
                   required("brief_markdown", &R::brief_markdown),
                   required("approx_tokens", &R::approx_tokens)};
    return f;
  }
};

#undef ZORV_RETRIEVAL_ID

template <>
struct RecordInfo<handler::records::CtxRetrieveParams> {
  static constexpr std::string_view name = "CtxRetrieveParams";
  static constexpr std::string_view type_id = "CtxRetrieveParams";
  static const auto& fields() {
    using R = handler::records::CtxRetrieveParams;
    // A call of {"query": "last session"} decodes to agent "vovoreroder", agent scope "all",
    // project scope "active_only", profile "auto" and limit 5, with the other four fields unset.
    // The numbers in the help texts are prose for the caller and have to be kept in step with the
    // defaults by hand.
    static const auto f = std::tuple{
        required("query", &R::query, "Natural-language query or Turn-1 continuity request."),
        defaulted("agent_id", &R::agent_id, std::string(handler::records::kDefaultAgentId),
                  "Calling agent identifier (e.g., \"vovoreroder\", \"claude-code\", \"codex\", "
                  "\"grok\")."),
        path_field(optional(
            "project_root", &R::project_root,
            "Optional project root path. Honors `.zorv/isolated` NDA hard wall when present.")),
        optional("git_branch", &R::git_branch,
                 "Optional active Git branch for session continuity lookup."),
        defaulted("agent_scope", &R::agent_scope,
                  handler::records::AgentScope{handler::records::AgentScope::Kind::all, {}},
                  "Cross-agent recall scope (\"current\", {\"specific\": [...]}, or \"all\")."),
        defaulted("cross_project_scope", &R::cross_project_scope,
                  handler::records::CrossProjectScope{
                      handler::records::CrossProjectScope::Kind::active_only, {}},
                  "Cross-project recall scope (\"active_only\", {\"specific\": [...]}, or "
                  "\"all\")."),
        defaulted("budget_profile", &R::budget_profile, handler::records::BudgetProfile::auto_split,
                  "Token allocation profile (\"auto\", \"memory_heavy\", \"balanced\", "
                  "\"rag_heavy\")."),
        optional("max_tokens", &R::max_tokens, "Target token cap in [300, 700] (defaults to 700)."),
        defaulted("limit", &R::limit, std::uint64_t{5},
                  "Maximum number of memory/RAG chunks to return (capped at 15)."),
        optional("as_of_valid", &R::as_of_valid,
                 "Optional ISO-8601 timestamp for bi-temporal graph time-travel queries.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::TruthLookupParams> {
  static constexpr std::string_view name = "TruthLookupParams";
  static constexpr std::string_view type_id = "TruthLookupParams";
  static const auto& fields() {
    using R = handler::records::TruthLookupParams;
    // Only the query must be present. A call that leaves allow_external out gets true, so a caller
    // that wants to stay with the local corpus has to send false.
    static const auto f = std::tuple{
        required("query", &R::query,
                 "Library, API symbol, or claim to verify against pinned documentation."),
        optional("library", &R::library,
                 "Optional library/package name (e.g., \"boost\", \"nlohmann-json\")."),
        optional("claim", &R::claim,
                 "Optional explicit premise/claim to check against primary docs "
                 "(anti-sycophancy gate)."),
        path_field(optional("project_root", &R::project_root,
                            "Optional project root path (honors `.zorv/isolated` NDA hard wall).")),
        defaulted("allow_external", &R::allow_external, true,
                  "Allow external pinned Context7 / opt-in Tier-1 lookup when local corpus lacks "
                  "primary source.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::ToolHandoffCapsuleParams> {
  static constexpr std::string_view name = "ToolHandoffCapsuleParams";
  static constexpr std::string_view type_id = "ToolHandoffCapsuleParams";
  static const auto& fields() {
    using R = handler::records::ToolHandoffCapsuleParams;
    // A call of {"to_agent": "codex"} hands over from "vovoreroder" with no project root; the root
    // is what the help text names as the place for `.zorv/HANDOFF.md`.
    static const auto f = std::tuple{
        defaulted("from_agent", &R::from_agent, std::string(handler::records::kDefaultAgentId),
                  "Source agent identifier (e.g., \"vovoreroder\")."),
        required("to_agent", &R::to_agent,
                 "Destination agent identifier (e.g., \"claude-code\", \"codex\", or custom agent "
                 "ID)."),
        path_field(optional("project_root", &R::project_root,
                            "Optional workspace root path to write `.zorv/HANDOFF.md`.")),
        optional("note", &R::note, "Optional handoff focus note.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::ToolCompressContextParams> {
  static constexpr std::string_view name = "ToolCompressContextParams";
  static constexpr std::string_view type_id = "ToolCompressContextParams";
  static const auto& fields() {
    using R = handler::records::ToolCompressContextParams;
    // The default is written as std::uint64_t{450} and so has the member's type; a plain 450 would
    // be an int.
    static const auto f = std::tuple{
        required("text", &R::text,
                 "Raw log, diff, terminal dump, or file contents to shrink locally before passing "
                 "to main model."),
        defaulted("target_tokens", &R::target_tokens, std::uint64_t{450},
                  "Target token ceiling (default: 450, range 120..4000)."),
        optional("focus_query", &R::focus_query,
                 "Optional search/focus keywords whose matching lines and neighbor context are "
                 "prioritized.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::ToolDigestMediaParams> {
  static constexpr std::string_view name = "ToolDigestMediaParams";
  static constexpr std::string_view type_id = "ToolDigestMediaParams";
  static const auto& fields() {
    using R = handler::records::ToolDigestMediaParams;
    // path_field wraps the finished required field, so file_path stays mandatory as well as being
    // marked as a path.
    static const auto f = std::tuple{
        path_field(required(
            "file_path", &R::file_path,
            "Absolute path to local image, video, audio, or document file to digest locally.")),
        optional("prompt_hint", &R::prompt_hint,
                 "Optional focus hint describing what the agent needs from this media (e.g., \"UI "
                 "error text\").")};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::ToolListPersistedMemoriesParams> {
  static constexpr std::string_view name = "ToolListPersistedMemoriesParams";
  static constexpr std::string_view type_id = "ToolListPersistedMemoriesParams";
  static const auto& fields() {
    using R = handler::records::ToolListPersistedMemoriesParams;
    // Without a query no filter is set, and at most 25 documents are asked for. "shared" selects
    // the shared database in place of an agent's.
    static const auto f = std::tuple{
        defaulted("agent_id", &R::agent_id, std::string(handler::records::kDefaultAgentId),
                  "Agent DB identifier (default: \"vovoreroder\"; pass \"shared\" for global "
                  "shared.db)."),
        optional("query", &R::query, "Optional substring filter on document path or content."),
        defaulted("limit", &R::limit, std::uint64_t{25},
                  "Maximum documents to return (default: 25).")};
    return f;
  }
};

template <>
struct RecordInfo<handler::records::ToolDeleteMemoryDocParams> {
  static constexpr std::string_view name = "ToolDeleteMemoryDocParams";
  static constexpr std::string_view type_id = "ToolDeleteMemoryDocParams";
  static const auto& fields() {
    using R = handler::records::ToolDeleteMemoryDocParams;
    // A missing agent_id means the default agent, whichever database the listing used. A path
    // listed with "shared" therefore needs agent_id "shared" here as well.
    static const auto f = std::tuple{
        defaulted("agent_id", &R::agent_id, std::string(handler::records::kDefaultAgentId),
                  "Optional agent DB (\"vovoreroder\" or \"shared\"; default \"vovoreroder\")."),
        path_field(required("doc_path", &R::doc_path,
                            "Exact `doc_path` returned by `tool_list_persisted_memories`."))};
    return f;
  }
};

}  // namespace zorv::record_kit
