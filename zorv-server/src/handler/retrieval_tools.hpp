#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "handler/tool_router.hpp"
#include "record_kit/record.hpp"
#include "records/retrieval_wire.hpp"
#include "retrieval/retrieval_records.hpp"

namespace zorv::handler {

// Runs one retrieval for ctx_retrieve and tool_search_memory: the request as decoded, its
// project root not yet resolved against the state's default. A success notes its event.
Result<retrieval::CtxRetrieveResult> ctx_retrieve(McpState& state,
                                                  retrieval::CtxRetrieveRequest request,
                                                  app::CallTelemetry& call_telemetry);
}  // namespace zorv::handler

namespace zorv::record_kit {

// The arguments of ctx_retrieve and tool_search_memory are the pipeline's request; what an
// agent leaves out takes the request's own initial values.
template <>
struct RecordInfo<retrieval::CtxRetrieveRequest> : NamedRecord<"CtxRetrieveParams"> {
  static const auto& fields() {
    using R = retrieval::CtxRetrieveRequest;
    static const R defaults;
    static const auto f = std::tuple{
        required("query", &R::query, "Natural-language query or Turn-1 continuity request."),
        defaulted("agent_id", &R::agent_id, std::string(core::kBuiltInAgentId),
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
