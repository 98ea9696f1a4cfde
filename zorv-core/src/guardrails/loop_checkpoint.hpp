#pragma once

// The loop checkpoint behind `loop_checkpoint`: keeps an agent's long loop on a git project
// off protected branches, pauses a branch when the kind of work changes, stores capsules,
// baselines, stage rollovers and strikes per (project, branch), and rolls the working tree
// back to a known-good commit on the third strike or on request, keeping the uncommitted work
// it replaces under a ref of its own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "core/ids.hpp"
#include "error/core_error.hpp"
#include "guardrails/branch_policy.hpp"
#include "guardrails/git_ops.hpp"
#include "storage/db_router.hpp"

namespace zorv::guardrails {

inline constexpr std::uint64_t kCapsuleTokenCap = 250;
inline constexpr std::int64_t kStrikeLimit = 3;

enum class LoopCheckpointAction : std::uint8_t {
  Checkpoint,
  Baseline,
  StageRollover,
  RecordFailure,
  Rollback,
};

inline constexpr std::array<std::string_view, 5> kLoopCheckpointActionNames = {
    "checkpoint", "baseline", "stage_rollover", "record_failure", "rollback"};

std::string_view loop_checkpoint_action_name(LoopCheckpointAction action) noexcept;

struct LoopCheckpointRequest {
  std::string agent_id{core::kBuiltInAgentId};
  std::filesystem::path project_root;
  std::string git_branch;
  std::optional<BranchIntent> kind;
  std::vector<std::string> existing_branches;
  std::string capsule_md;
  std::int64_t stage_idx = 0;
  std::optional<std::string> head_sha;
  LoopCheckpointAction action = LoopCheckpointAction::Checkpoint;
  bool create_branch = false;
  std::optional<BranchIntent> requested_intent;
  // Compact JSON text of the agent's test summary, stored with a baseline.
  std::optional<std::string> test_summary_json;
  std::optional<std::string> failure_reason;
  std::optional<std::string> rollback_sha;
  bool stage_passed = false;
};

struct LoopCheckpointResult {
  std::string status;
  bool branch_allowed = false;
  std::string active_branch;
  std::optional<std::string> recommended_branch;
  std::optional<std::string> base_branch;
  std::optional<std::string> created_branch;
  std::optional<std::string> paused_branch;
  std::optional<std::string> scope_lock;
  bool handoff_written = false;
  std::optional<std::string> baseline_id;
  std::int64_t stage_idx = 0;
  std::int64_t strike_count = 0;
  bool rolled_back = false;
  std::optional<std::string> rollback_target_sha;
  std::vector<std::string> notes;
  // The ref holding the work a rollback saved before it moved the tree (see RollbackSave);
  // nothing when no rollback ran or there was nothing to save.
  std::optional<std::string> saved_work_ref;

  friend bool operator==(const LoopCheckpointResult&, const LoopCheckpointResult&) = default;
};

// The last component of the canonical root when it is valid UTF-8, else "project".
std::string loop_project_id(const std::filesystem::path& canonical_root);
// The store the loop state lives in: the isolated project's, else the agent's.
Result<storage::StorePtr> loop_store(storage::DbRouter& router, const std::filesystem::path& root,
                                     std::string_view agent_id);

struct RollbackInput {
  std::filesystem::path project_root;  // canonical
  storage::StorePtr store;
  std::optional<std::string> scope_lock;
  std::string agent_id;
  std::string project_id;
  std::string branch;
  std::string target;
  std::int64_t stage_idx = 0;
  std::optional<std::string> failure_reason;
  std::int64_t strike_count = 0;
  // How long saving the uncommitted work may take.
  SaveTimeLimit save_limit = {};
};

// The work tree, index and branch moved to the target (refused when it looks like an option,
// does not name a commit, or HEAD is on another branch than the loop's) after saving the index
// and what the move overwrites or removes under a ref of ours (`saved_work_ref`; see
// RollbackSave: untracked files outside `.zorv` go, ignored ones stay, a file changed after
// the save stays and is named in a note), strikes to 0, a history row, the rolled-back
// capsule, the session row and a "loop_rollback" event.
Result<LoopCheckpointResult> execute_atomic_rollback(const core::HomeLayout& home,
                                                     const RollbackInput& input);

Result<LoopCheckpointResult> run_loop_checkpoint(const core::HomeLayout& home,
                                                 storage::DbRouter& router,
                                                 const LoopCheckpointRequest& request);

}  // namespace zorv::guardrails
