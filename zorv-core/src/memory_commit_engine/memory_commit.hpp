#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "memory_commit_engine/approval_door.hpp"
#include "memory_commit_engine/commit_records.hpp"
#include "record_kit/schema.hpp"
#include "storage/db_router.hpp"
#include "telemetry/telemetry_event.hpp"

namespace zorv::memory_commit_engine {

inline constexpr std::string_view kEvidenceRequired = "EVIDENCE_REQUIRED";
inline constexpr std::string_view kDuplicateSkipped = "DUPLICATE_SKIPPED";
inline constexpr std::string_view kStageCapReached = "STAGE_SUGGESTION_CAP_REACHED";
inline constexpr std::string_view kDeclined = "DECLINED";
inline constexpr std::string_view kPendingUserApproval = "PENDING_USER_APPROVAL";
inline constexpr std::string_view kCommitted = "COMMITTED";

inline constexpr std::chrono::seconds kApprovalTimeout{15};

// The largest memory content accepted, in bytes as sent. A memory is a rule, a decision or a
// skill outline, rarely more than a few KiB; the cap leaves ample room for a pasted document
// while keeping one commit from costing every later search.
inline constexpr std::size_t kMaxMemoryContentBytes = std::size_t{1} << 20;

// What the tool handler hands the engine besides the arguments.
struct CommitEnvironment {
  core::HomeLayout home{std::filesystem::path()};
  storage::DbRouter* router = nullptr;
  // The calling session's client; absent, no approval card can be shown.
  std::shared_ptr<ApprovalPeer> peer;
  // A stateless request's client, asked for the card in the answer and answering in its
  // retry; absent for a session's request, whose client is asked through `peer`.
  std::shared_ptr<const ApprovalRound> input;
  // The argument when it holds more than white space, else the server's default root.
  std::optional<std::filesystem::path> project_root;
  std::chrono::milliseconds approval_timeout = kApprovalTimeout;
  // Records a commit's telemetry event; absent, none is recorded.
  std::function<void(const telemetry::TelemetryEvent&)> record_telemetry;
};

// What a call comes to: its result, or the "input_required" result that asks the client for
// its answer to the approval card first.
struct CommitAnswer {
  MemoryCommitResult result;  // unless `input_required` is there
  std::optional<Json> input_required = std::nullopt;
};

// A commit whose approval card, if any, is asked in the call (`env.input` is not used).
Result<MemoryCommitResult> run_memory_commit(const CommitEnvironment& env,
                                             const MemoryCommitParams& params);
// A commit whose card goes to `env.input`'s client in the answer, when that client can show
// it, and is settled by the retry that carries the client's answer.
Result<CommitAnswer> answer_memory_commit(const CommitEnvironment& env,
                                          const MemoryCommitParams& params);

// Writes what commits taken earlier still owe a second database (the shared one, or the agent
// database of a global memory), from the records their first database keeps; run at start.
// Returns how many were completed; a record that still cannot be written is left for later.
Result<std::size_t> complete_pending_commits(const core::HomeLayout& home,
                                             storage::DbRouter& router);

// Deletes the chunks of `doc_path` from `store` (one of the router's) and returns how many went.
// A document of committed memories is deleted for good: each memory's copy in the other
// database, the record of a copy still owed, its graph node and its block in the memory file
// go with it, so that no start, re-index or pending write brings it back.
Result<std::uint64_t> delete_memory_document(const core::HomeLayout& home,
                                             storage::DbRouter& router,
                                             const storage::StorePtr& store,
                                             const std::string& doc_path);

// The "requestedSchema" of the approval card.
Json memory_suggestion_approval_form();

}  // namespace zorv::memory_commit_engine
