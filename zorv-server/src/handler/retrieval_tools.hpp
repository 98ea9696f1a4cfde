#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "federation/retrieval/retrieval_records.hpp"
#include "handler/records/retrieval_wire.hpp"
#include "handler/tool_router.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler {

// The cross-agent handoff record.
struct HandoffCapsule {
  std::string from_agent;
  std::string to_agent;
  std::string project_name;
  std::optional<std::string> branch;
  std::string handoff_markdown;
  std::optional<std::string> handoff_file_path;
  std::string created_at;

  [[nodiscard]] Json to_json() const;
};

// The window's form of the capsule: keys in field order.
util::OrderedJson handoff_capsule_window_json(const HandoffCapsule& capsule);

inline constexpr std::string_view kHandoffDefaultQuery = "active task branch decisions guardrails";

// Runs one retrieval for ctx_retrieve and tool_search_memory: the request as decoded, its
// project root not yet resolved against the state's default.
Result<federation::CtxRetrieveResult> ctx_retrieve(ZorvAppState& state,
                                                   federation::CtxRetrieveRequest request);
// Runs a fixed retrieval for the agent that hands over, writes `<root>/.zorv/HANDOFF.md`
// when a root is given and returns the capsule.
Result<HandoffCapsule> build_handoff_capsule(ZorvAppState& state, const std::string& from_agent,
                                             const std::string& to_agent,
                                             const std::optional<std::filesystem::path>& root,
                                             const std::optional<std::string>& note);

}  // namespace zorv::handler

namespace zorv::record_kit {

template <>
struct RecordInfo<handler::HandoffCapsule> {
  static constexpr std::string_view name = "HandoffCapsule";
  static constexpr std::string_view type_id = "HandoffCapsule";
  static const auto& fields() {
    using R = handler::HandoffCapsule;
    static const auto f = std::tuple{required("from_agent", &R::from_agent),
                                     required("to_agent", &R::to_agent),
                                     required("project_name", &R::project_name),
                                     optional("branch", &R::branch),
                                     required("handoff_markdown", &R::handoff_markdown),
                                     optional("handoff_file_path", &R::handoff_file_path),
                                     required("created_at", &R::created_at)};
    return f;
  }
};

// The arguments of ctx_retrieve and tool_search_memory are the pipeline's request; what an
// agent leaves out takes the request's own initial values.
template <>
struct RecordInfo<federation::CtxRetrieveRequest> {
  static constexpr std::string_view name = "CtxRetrieveParams";
  static constexpr std::string_view type_id = "CtxRetrieveParams";
  static const auto& fields() {
    using R = federation::CtxRetrieveRequest;
    static const R defaults;
    static const auto f = std::tuple{
        required("query", &R::query, "Natural-language query or Turn-1 continuity request."),
        defaulted("agent_id", &R::agent_id, std::string(handler::records::kDefaultAgentId),
                  "Calling agent identifier (e.g., \"vovoreroder\", \"claude-code\", \"codex\", "
                  "\"grok\")."),
        optional("project_root", &R::project_root,
                 "Optional project root path. Honors `.zorv/isolated` NDA hard wall when present."),
        optional("git_branch", &R::git_branch,
                 "Optional active Git branch for session continuity lookup."),
        defaulted("agent_scope", &R::agent_scope, defaults.agent_scope,
                  "Cross-agent recall scope (\"current\", {\"specific\": [...]}, or \"all\")."),
        defaulted("cross_project_scope", &R::cross_project_scope, defaults.cross_project_scope,
                  "Cross-project recall scope (\"active_only\", {\"specific\": [...]}, or "
                  "\"all\")."),
        defaulted("budget_profile", &R::budget_profile, defaults.budget_profile,
                  "Token allocation profile (\"auto\", \"memory_heavy\", \"balanced\", "
                  "\"rag_heavy\")."),
        optional_or("max_tokens", &R::max_tokens, defaults.max_tokens,
                    "Target token cap in [300, 700] (defaults to 700)."),
        defaulted("limit", &R::limit, defaults.limit,
                  "Maximum number of memory/RAG chunks to return (capped at 15)."),
        optional("as_of_valid", &R::as_of_valid,
                 "Optional ISO-8601 timestamp for bi-temporal graph time-travel queries.")};
    return f;
  }
};

}  // namespace zorv::record_kit
