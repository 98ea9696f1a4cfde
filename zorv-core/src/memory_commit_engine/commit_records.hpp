/*
 * Plain structs carry a commit request in, its outcome out, and a suggestion card with its answer
 * in between. Below them, hand-written field tables pair a name with a pointer to each member, and
 * that pairing is what the record layer works from. The structs hold no logic: the engine derives
 * its working values from the parameters and builds the result from those. A new member therefore
 * needs a row in its table as well as a declaration.
 */
#pragma once

// The records of `memory_commit`: its parameters, result, approval card and approval answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ids.hpp"
#include "record_kit/record.hpp"

namespace zorv::memory_commit_engine {

// Default-constructing this struct is not the same as applying the table's defaults: `agent_id`
// and `visibility` start empty here, while the table gives them the built-in agent id and
// "private".
struct MemoryCommitParams {
  std::string agent_id;
  std::optional<std::string> project_root;
  std::optional<std::string> git_branch;
  std::int64_t stage_idx = 0;
  // Kept as text because "auto" is allowed, whereas the plan switches on a `MemoryTier`. The
  // tier's name goes into the ids, so the same key and content in two tiers make two memories.
  std::string tier;
  std::string key;
  std::string content;
  // A request, not the final word: the plan turns it into "private" for short_term and "global"
  // for global and hybrid, and keeps it for the other tiers. Asking for "shared" in short_term
  // thus stores a private chunk.
  std::string visibility;
  std::vector<std::string> evidence;
  // Empty means not given, which is distinct from 0.0. The steps that write rows take a plain
  // double, so this is settled before them.
  std::optional<double> confidence;
  // May name an agent twice; the working copy keeps each once. Unless the commit is isolated, each
  // target gets its own bus message.
  std::vector<std::string> share_with_agents;
  bool auto_suggest = false;
  std::optional<std::string> suggest_when;
  std::optional<std::string> suggest_why;
};

struct MemorySuggestionCard {
  std::string when;
  std::string why;
  std::string recommended_tier;
  std::string key;
  std::string dedup_key;
};

// Starts as a refusal, so an answer that was never filled in approves nothing.
struct MemorySuggestionApproval {
  bool approve = false;
  std::optional<std::string> selected_tier;
};

// `outcome()` sets only status, isolated, tier and visibility. The other members keep these
// defaults, including `committed` as false, until a later step fills them.
struct MemoryCommitResult {
  bool committed = false;
  std::string status;
  std::optional<std::string> chunk_id;
  bool isolated = false;
  std::string tier;
  std::string visibility;
  bool evidence_recorded = false;
  std::vector<std::string> shared_bus_ids;
  // Can be empty for a commit that succeeded: short_term and project plan no markdown block, nor
  // do long_term and skill_candidate when isolated.
  std::optional<std::string> markdown_path;
  std::optional<MemorySuggestionCard> suggestion;
  std::optional<std::string> queued_suggestion_id;
  std::optional<std::string> surface_markdown;
};

}  // namespace zorv::memory_commit_engine

namespace zorv::record_kit {

ZORV_RECORD(memory_commit_engine::MemoryCommitParams, "MemoryCommitParams",
            defaulted("agent_id", &R::agent_id, std::string(core::kBuiltInAgentId),
                      "Calling agent identifier."),
            path_field(optional("project_root", &R::project_root,
                                "Optional project root path (honors `.zorv/isolated`).")),
            optional("git_branch", &R::git_branch,
                     "Optional active Git branch for suggestion deduplication."),
            defaulted("stage_idx", &R::stage_idx, std::int64_t{0},
                      "Current stage index (enforces max 1 auto-suggestion per stage)."),
            required("tier", &R::tier,
                     "Memory tier: \"short_term\", \"long_term\", \"project\", \"global\", "
                     "\"hybrid\", \"skill_candidate\", or \"auto\"."),
            required("key", &R::key, "Short rule or topic key."),
            required("content", &R::content, "Content to commit."),
            defaulted("visibility", &R::visibility, std::string("private"),
                      "Visibility: \"private\", \"shared\", or \"global\"."),
            defaulted("evidence", &R::evidence, std::vector<std::string>{},
                      "Supporting evidence citations (required for durable tiers)."),
            optional("confidence", &R::confidence, "Optional confidence in [0.0, 1.0]."),
            defaulted("share_with_agents", &R::share_with_agents, std::vector<std::string>{},
                      "Optional target agent IDs to share with via `agent_share_bus`."),
            defaulted("auto_suggest", &R::auto_suggest, false,
                      "Trigger Smart Auto-Suggest via `zorv::mcp` Elicitation (fails closed to "
                      "decline)."),
            optional("suggest_when", &R::suggest_when,
                     "Optional \"When\" context for Smart Auto-Suggest card."),
            optional("suggest_why", &R::suggest_why,
                     "Optional \"Why\" rationale for Smart Auto-Suggest card."));

template <>
struct RecordInfo<memory_commit_engine::MemorySuggestionCard> {
  static constexpr std::string_view name = "MemorySuggestionCard";
  // A literal whose `zorv_server` prefix differs from the C++ namespace, so renaming or moving the
  // struct does not change it.
  static constexpr std::string_view type_id =
      "zorv_server::memory_commit_engine::MemorySuggestionCard";
  static const auto& fields() {
    using R = memory_commit_engine::MemorySuggestionCard;
    // Built once, on the first call, and returned by reference; it holds member pointers, not
    // values, so one table serves every instance.
    static const auto f =
        std::tuple{required("when", &R::when), required("why", &R::why),
                   required("recommended_tier", &R::recommended_tier), required("key", &R::key),
                   required("dedup_key", &R::dedup_key)};
    return f;
  }
};

template <>
struct RecordInfo<memory_commit_engine::MemorySuggestionApproval> {
  static constexpr std::string_view name = "MemorySuggestionApproval";
  static constexpr std::string_view type_id =
      "zorv_server::memory_commit_engine::MemorySuggestionApproval";
  static const auto& fields() {
    using R = memory_commit_engine::MemorySuggestionApproval;
    static const auto f = std::tuple{
        required("approve", &R::approve, "Approve committing this suggested memory item"),
        nullable("selected_tier", &R::selected_tier,
                 "Optional tier override (short_term, long_term, project, global, hybrid, "
                 "skill_candidate)")};
    return f;
  }
};

template <>
struct RecordInfo<memory_commit_engine::MemoryCommitResult> {
  static constexpr std::string_view name = "MemoryCommitResult";
  static constexpr std::string_view type_id =
      "zorv_server::memory_commit_engine::MemoryCommitResult";
  static const auto& fields() {
    using R = memory_commit_engine::MemoryCommitResult;
    // `chunk_id`, `markdown_path` and `suggestion` are required rows over optional members: being
    // optional in C++ does not by itself make a row optional.
    static const auto f = std::tuple{
        required("committed", &R::committed),
        required("status", &R::status),
        required("chunk_id", &R::chunk_id),
        required("isolated", &R::isolated),
        required("tier", &R::tier),
        required("visibility", &R::visibility),
        required("evidence_recorded", &R::evidence_recorded),
        required("shared_bus_ids", &R::shared_bus_ids),
        required("markdown_path", &R::markdown_path),
        required("suggestion", &R::suggestion),
        defaulted_unlisted("queued_suggestion_id", &R::queued_suggestion_id, std::nullopt),
        defaulted_unlisted("surface_markdown", &R::surface_markdown, std::nullopt)};
    return f;
  }
};

}  // namespace zorv::record_kit
