/*
 * Runs one step of an agent's loop: it settles which branch the work belongs on, then carries out
 * the requested action on files, git and the loop's store. run_loop_checkpoint is the driver. It
 * may stop early with a blocked or paused result, and otherwise gathers branch, capsule, head and
 * time once and shares them with the switch over the actions. A third strike and an explicit
 * rollback both end in execute_atomic_rollback, which finishes its checks and saves uncommitted
 * work before it moves the tree, and only then updates the store. State is keyed by project id and
 * active branch, so the branch has to be settled before an action writes anything.
 */
#include "guardrails/loop_checkpoint.hpp"

#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/memory_text.hpp"
#include "guardrails/git_ops.hpp"
#include "redact/sanitize.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "storage/common_ops.hpp"
#include "telemetry/telemetry_event.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::guardrails {

namespace fs = std::filesystem;

std::string_view loop_checkpoint_action_name(LoopCheckpointAction action) noexcept {
  // The enumerator value is the index, so the name array must keep the enum's order: RecordFailure
  // is 3 and gives "record_failure". A new action needs its name at the same position.
  return kLoopCheckpointActionNames[static_cast<std::size_t>(action)];
}

// The root directory "/" has an empty filename, which is one way to reach the fallback. The id is
// part of the key for sessions, strikes, history and baselines, so a different result here would
// no longer find the rows already stored.
std::string loop_project_id(const fs::path& canonical_root) {
  const auto name = canonical_root.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) return "project";
  return name;
}

Result<storage::StorePtr> loop_store(storage::DbRouter& router, const fs::path& root,
                                     std::string_view agent_id) {
  auto routed = router.route_db(agent_id, root);
  if (!routed) return std::unexpected(routed.error());
  // get_if yields null when the route is not isolated, and the std::get below then expects the
  // federated alternative. It would throw for a third kind of route, so adding one means extending
  // this function.
  if (auto* isolated = std::get_if<storage::IsolatedRoute>(&*routed)) return isolated->db->store;
  return std::get<storage::FederatedRoute>(*routed).agent->store;
}

namespace {

// substr clamps the length, so a shorter string comes back whole and an empty one stays empty.
std::string short_sha(std::string_view sha) {
  return std::string(sha.substr(0, 12));
}

// The by-value arguments are moved into the event, so callers hand over their JSON detail and must
// not use it afterwards.
void send_event(const core::HomeLayout& home, const fs::path& root, std::string type,
                const std::string& agent_id, std::string status, const std::string& project_id,
                const std::string& branch, nlohmann::json detail) {
  auto event = telemetry::new_telemetry_event(std::move(type), agent_id, std::move(status));
  event.project_id = project_id;
  event.branch = branch;
  event.detail = std::move(detail);
  // A telemetry failure never fails the loop.
  (void)telemetry::record_telemetry_event(home, root, std::move(event));
}

Result<fs::path> canonical_root(const fs::path& root) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into a returned error instead of an
  // exception. Symlinks are resolved, so a project opened through a link gets the same root, and
  // hence the same project id, as one opened directly.
  auto canonical = fs::canonical(root, ec);
  if (ec) return fail(CoreError::io(ec, root));
  return canonical;
}

}  // namespace

// Failures come in two kinds. Up to the save, an error means the tree was not moved. After the
// move, an error means the tree is already at the target but the strikes, history, handoff or
// session may not reflect it, because the steps run one after another and nothing here undoes the
// earlier ones.
Result<LoopCheckpointResult> execute_atomic_rollback(const core::HomeLayout& home,
                                                     const RollbackInput& in) {
  const auto& root = in.project_root;
  if (!has_git_entry(root)) {
    return fail(CoreError::config("Atomic Git rollback requires a Git repository"));
  }
  const auto reset_failed = [&](std::string_view why) {
    return fail(CoreError::config(fmt::format("git reset --hard {} failed: {}", in.target, why)));
  };
  // The target comes from the agent: it is never handed to git where it could read as an
  // option, and the reset uses the commit id it resolves to.
  if (in.target.starts_with("-")) return reset_failed("a target must not start with '-'");
  // The "^{commit}" suffix peels an annotated tag down to its commit and rejects names of other
  // objects such as a blob. With --quiet git can fail without a message, which is why an empty
  // stderr is reported as "unknown revision".
  auto resolved = run_git(
      root, {"rev-parse", "--verify", "--quiet", "--end-of-options", in.target + "^{commit}"});
  // A missing result means the git call itself failed and its error is passed on; success == false
  // is git's own answer that the target does not resolve.
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->success || resolved->stdout_text.empty()) {
    return reset_failed(resolved->stderr_text.empty() ? "unknown revision" : resolved->stderr_text);
  }
  // A reset moves whatever branch is checked out; only the loop's own branch may move.
  auto head = run_git(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return std::unexpected(head.error());
  // On a detached HEAD git prints "HEAD", and a failed or empty answer is treated the same way, so
  // a loop on a named branch is refused in both cases. The comparison is exact, so stdout_text
  // must arrive without a trailing newline.
  const std::string on = head->success && !head->stdout_text.empty() ? head->stdout_text : "HEAD";
  if (on != in.branch) {
    return fail(CoreError::config(
        fmt::format("Rollback refused: HEAD is on '{}', the loop runs on '{}'", on, in.branch)));
  }
  // What the move would overwrite or remove is kept first under a ref of ours (files ignored
  // now are never touched), and a failure to keep it stops the rollback before anything
  // changes. The move itself leaves a file written after the save where it is, and reports it.
  RollbackSave save(
      root,
      fmt::format("Uncommitted work saved before rolling '{}' back to {}", in.branch, in.target),
      in.save_limit);
  // A repository without a first commit has no HEAD commit. It stops here, since the save needs
  // both the target and the commit being left.
  auto head_commit = run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!head_commit) return std::unexpected(head_commit.error());
  if (!head_commit->success || head_commit->stdout_text.empty()) {
    return reset_failed("HEAD names no commit");
  }
  // save must come before move_to. Both take the commit id resolved above, not in.target, so a ref
  // that changes in the meantime cannot send the two steps to different commits.
  if (auto s = save.save(resolved->stdout_text, head_commit->stdout_text); !s) {
    return std::unexpected(s.error());
  }
  auto left = save.move_to(resolved->stdout_text);
  if (!left) return std::unexpected(left.error());
  // From here on every failure says where the saved work is.
  const auto naming_ref = [&](CoreError error) -> std::unexpected<CoreError> {
    // Without a saved ref there is nothing to point to and the error passes through unchanged.
    // With one, the error is rebuilt as a config error that keeps only the original message text.
    if (!save.ref()) return std::unexpected(std::move(error));
    return fail(CoreError::config(
        fmt::format("{}; the uncommitted work is saved in {}", error.message(), *save.ref())));
  };
  // Strikes are cleared only once the tree has moved, so a refused rollback keeps its count and
  // the next recorded failure reaches the limit again.
  if (auto s = storage::reset_branch_strikes(*in.store, in.project_id, in.branch); !s) {
    return naming_ref(s.error());
  }
  // The Rollback action passes the agent's reason on unsanitized, so it has to be sanitized here
  // before it reaches the history, the handoff file, the session and the event.
  const auto reason =
      redact::sanitize_untrusted_text(in.failure_reason.value_or("3-strike failure threshold"));
  if (auto s = storage::append_stage_history(
          *in.store, in.project_id, in.branch, in.stage_idx,
          fmt::format("ATOMIC ROLLBACK to {}: {}", in.target, reason), in.target);
      !s) {
    return naming_ref(s.error());
  }
  // This generated text is cut to the cap, whereas a capsule sent by the agent is refused when it
  // is too long. A long failure reason therefore cannot make the handoff fail on size.
  const auto capsule = retrieval::truncate_to_tokens(
      fmt::format("# Zorv Handoff (Rolled Back)\n\n- **Branch:** `{}`\n- **Target SHA:** "
                  "`{}`\n- **Reason:** {}\n",
                  in.branch, short_sha(in.target), reason),
      kCapsuleTokenCap);
  if (auto s = write_handoff_file(root, capsule); !s) return naming_ref(s.error());
  storage::SessionStateEntry session;
  session.project_id = in.project_id;
  session.git_branch = in.branch;
  session.stage_idx = in.stage_idx;
  session.capsule_md = capsule;
  session.head_sha = in.target;
  session.updated_at = util::now_rfc3339();
  if (auto s = storage::upsert_session_state(*in.store, std::move(session)); !s) {
    return naming_ref(s.error());
  }
  nlohmann::json detail = nlohmann::json::object();
  detail["target_sha"] = in.target;
  // The event carries the count that led here, 3 on a third strike and 0 for a rollback on
  // request, while the result below reports 0 because the strikes were just reset.
  detail["strikes"] = in.strike_count;
  detail["reason"] = reason;
  send_event(home, root, "loop_rollback", in.agent_id, "rolled_back", in.project_id, in.branch,
             std::move(detail));

  LoopCheckpointResult result;
  result.status = "ATOMIC_ROLLBACK_EXECUTED";
  result.branch_allowed = true;
  result.active_branch = in.branch;
  result.scope_lock = in.scope_lock;
  result.handoff_written = true;
  result.stage_idx = in.stage_idx;
  result.strike_count = 0;
  result.rolled_back = true;
  result.rollback_target_sha = in.target;
  result.saved_work_ref = save.ref();
  result.notes = {fmt::format("Rolled back atomically to {}", in.target)};
  // Paths left in place do not make the rollback fail: the status stays the same and a note lists
  // them, for example "a.txt, b.txt". The note names the saved ref only when there is one.
  if (!left->empty()) {
    std::string paths;
    for (const auto& path : *left) paths += (paths.empty() ? "" : ", ") + path;
    result.notes.push_back(
        save.ref() ? fmt::format("Left as they were (changed after the save, or they could not "
                                 "be moved): {}; the uncommitted work is saved in {}",
                                 paths, *save.ref())
                   : fmt::format("Left as they were (changed after the save, or they could not "
                                 "be moved): {}",
                                 paths));
  }
  return result;
}

namespace {

// The requested intent wins over the kind, and with neither the work counts as a feature.
BranchIntent routing_intent(const LoopCheckpointRequest& req) {
  if (req.requested_intent) return *req.requested_intent;
  if (req.kind) return *req.kind;
  return BranchIntent::Feature;
}

// Returns a reference into config, so the config must outlive the use of the result. Only a hotfix
// starts from default_base; the other intents start from integration_base.
const std::string& base_for(const RepoConfig& config, BranchIntent intent) {
  return intent == BranchIntent::Hotfix ? config.default_base : config.integration_base;
}

// A branch the policy guard does not accept yields no scope lock rather than an error, so the
// action can still go on without one.
std::optional<std::string> scope_lock_of(const RepoConfig& config, std::string_view branch) {
  auto intent = guard_protected_branch(config, branch);
  if (!intent) return std::nullopt;
  return std::string(scope_lock_name(*intent));
}

}  // namespace

// Blocked and paused outcomes are successful results with branch_allowed left false, so a caller
// has to look at the status or that flag and not only at whether an error came back. In both cases
// the requested action itself has not run.
Result<LoopCheckpointResult> run_loop_checkpoint(const core::HomeLayout& home,
                                                 storage::DbRouter& router,
                                                 const LoopCheckpointRequest& req) {
  // 1. Preparation.
  if (auto s = core::validate_agent_id(req.agent_id); !s) return std::unexpected(s.error());
  auto root_or = canonical_root(req.project_root);
  if (!root_or) return std::unexpected(root_or.error());
  const fs::path root = std::move(*root_or);
  auto config_or = load_repo_config(root);
  if (!config_or) return std::unexpected(config_or.error());
  // A reference into config_or, which has to stay alive to the end because the base branch names
  // are references into it as well.
  const RepoConfig& config = *config_or;
  auto store_or = loop_store(router, root, req.agent_id);
  if (!store_or) return std::unexpected(store_or.error());
  const storage::StorePtr store = std::move(*store_or);
  const std::string project_id = loop_project_id(root);
  // A list given by the caller replaces the one read from git; an empty list means "ask git". It
  // serves to choose a new branch name.
  const std::vector<std::string> existing =
      req.existing_branches.empty() ? list_git_branches(root) : req.existing_branches;

  // The branch all later steps work on. It starts as the requested one and changes when step 2 or
  // 3 creates another.
  std::string active = req.git_branch;
  std::optional<std::string> created;
  std::optional<std::string> paused;
  std::vector<std::string> notes;
  // A rollback skips steps 2 and 3: it must act on the very branch the request names, which is
  // later compared with HEAD.
  const bool rollback = req.action == LoopCheckpointAction::Rollback;

  // 2. Protected branch.
  if (!rollback && is_protected_branch(config, req.git_branch)) {
    const auto intent = routing_intent(req);
    const auto& base = base_for(config, intent);
    auto recommended = next_branch_name(config, intent, existing);
    if (!recommended) return std::unexpected(recommended.error());
    // Without permission to create a branch, only the recommendation is returned. Neither the
    // store nor the handoff file has been touched at this point.
    if (!req.create_branch) {
      LoopCheckpointResult blocked;
      blocked.status = fmt::format("BLOCKED: '{}' is a protected branch", req.git_branch);
      blocked.active_branch = req.git_branch;
      blocked.recommended_branch = *recommended;
      blocked.base_branch = base;
      blocked.scope_lock = std::string(scope_lock_name(intent));
      blocked.stage_idx = req.stage_idx;
      return blocked;
    }
    if (auto s = create_git_branch(root, *recommended, base); !s) {
      return std::unexpected(s.error());
    }
    active = *recommended;
    created = *recommended;
    notes.push_back(fmt::format("Routed off protected branch onto '{}'", *recommended));
  }

  // 3. Intent switch.
  if (!rollback && req.requested_intent) {
    // Tests active, not req.git_branch, so a branch made in step 2 counts as the current one. A
    // branch the guard rejects has no intent and is handled as a mismatch.
    auto current = guard_protected_branch(config, active);
    if (!current || *current != *req.requested_intent) {
      const auto requested = *req.requested_intent;
      const auto notes_text = redact::sanitize_untrusted_text(req.capsule_md);
      // This comes before the limit in step 4, so long notes are cut to fit the paused capsule
      // instead of being refused.
      const auto paused_capsule = retrieval::truncate_to_tokens(
          fmt::format("# Zorv Handoff (Paused)\n\n- **Paused Branch:** `{}`\n- **Stage:** {}\n- "
                      "**Notes:** {}\n",
                      active, req.stage_idx, notes_text),
          kCapsuleTokenCap);
      if (auto s = write_handoff_file(root, paused_capsule); !s) return std::unexpected(s.error());
      auto head = req.head_sha ? req.head_sha : git_head_sha(root);
      // Filled by position, so the values must follow the field order of SessionStateEntry. The
      // row, like the history entry after it, is written while active still names the branch being
      // left, so that the paused work can be found under its own branch.
      storage::SessionStateEntry session{project_id,     active, req.stage_idx,
                                         paused_capsule, head,   util::now_rfc3339()};
      if (auto s = storage::upsert_session_state(*store, std::move(session)); !s) {
        return std::unexpected(s.error());
      }
      if (auto s = storage::append_stage_history(
              *store, project_id, active, req.stage_idx,
              fmt::format("[PAUSED] Intent switched to {}", branch_intent_name(requested)), head);
          !s) {
        return std::unexpected(s.error());
      }
      const auto& base = base_for(config, requested);
      auto recommended = next_branch_name(config, requested, existing);
      if (!recommended) return std::unexpected(recommended.error());
      // The pause is already recorded by now, so handoff_written is true although the switch is
      // left to the caller.
      if (!req.create_branch) {
        LoopCheckpointResult result;
        result.status = "PAUSED_BRANCH_HANDOFF";
        result.active_branch = active;
        result.paused_branch = active;
        result.recommended_branch = *recommended;
        result.base_branch = base;
        result.scope_lock = std::string(scope_lock_name(requested));
        result.handoff_written = true;
        result.stage_idx = req.stage_idx;
        result.notes = {"Current branch paused; switch to recommended branch"};
        return result;
      }
      if (auto s = create_git_branch(root, *recommended, base); !s) {
        return std::unexpected(s.error());
      }
      // active must be copied before it is overwritten, or the result would report the new branch
      // as the paused one.
      paused = active;
      active = *recommended;
      created = *recommended;
      notes.emplace_back("Saved paused branch handoff and switched to new intent branch");
    }
  }

  // 4. Capsule limit.
  const auto capsule = redact::sanitize_untrusted_text(req.capsule_md);
  // The count is taken on the sanitized text, which is what gets stored: 250 tokens pass and 251
  // are refused. The check applies to every action, including a rollback, which writes its own
  // capsule.
  if (const auto tokens = core::estimate_tokens(capsule); tokens > kCapsuleTokenCap) {
    return fail(
        CoreError::config(fmt::format("capsule_md exceeds 250-token cap ({} tokens)", tokens)));
  }

  // 5. Context of the action.
  const auto scope_lock = scope_lock_of(config, active);
  // Read after the branch steps so that it reflects the repository as they left it. It may be
  // empty, which only Baseline refuses; the other actions pass it on as it is.
  const auto head = req.head_sha ? req.head_sha : git_head_sha(root);
  const auto now = util::now_rfc3339();

  LoopCheckpointResult result;
  result.branch_allowed = true;
  result.active_branch = active;
  result.created_branch = created;
  result.paused_branch = paused;
  result.scope_lock = scope_lock;
  result.stage_idx = req.stage_idx;
  result.notes = notes;

  // The stage is a parameter because a rollover stores the next stage while the other callers
  // store the requested one.
  const auto save_session = [&](std::int64_t stage) -> Status {
    return storage::upsert_session_state(
        *store, storage::SessionStateEntry{project_id, active, stage, capsule, head, now});
  };
  const auto event = [&](std::string type, std::string status, nlohmann::json detail) {
    send_event(home, root, std::move(type), req.agent_id, std::move(status), project_id, active,
               std::move(detail));
  };
  const auto rollback_input = [&](std::string target, std::optional<std::string> reason,
                                  std::int64_t strikes) {
    // Also filled by position, so it depends on the field order of RollbackInput. The last field,
    // save_limit, is left at its default.
    return RollbackInput{root,
                         store,
                         scope_lock,
                         req.agent_id,
                         project_id,
                         active,
                         std::move(target),
                         req.stage_idx,
                         std::move(reason),
                         strikes};
  };

  switch (req.action) {
    case LoopCheckpointAction::Checkpoint: {
      if (auto s = write_handoff_file(root, capsule); !s) return std::unexpected(s.error());
      if (auto s = save_session(req.stage_idx); !s) return std::unexpected(s.error());
      if (auto s = storage::append_stage_history(*store, project_id, active, req.stage_idx, capsule,
                                                 head);
          !s) {
        return std::unexpected(s.error());
      }
      // A checkpoint alone keeps earlier strikes; only a passed stage clears them. The count is
      // read back afterwards, so the result shows the state after the reset, and a branch with no
      // strike row reports 0.
      if (req.stage_passed) {
        if (auto s = storage::reset_branch_strikes(*store, project_id, active); !s) {
          return std::unexpected(s.error());
        }
      }
      auto strikes = storage::get_branch_strikes(*store, project_id, active);
      if (!strikes) return std::unexpected(strikes.error());
      result.strike_count = *strikes ? (*strikes)->strike_count : 0;
      event("loop_checkpoint", "saved", {{"stage_idx", req.stage_idx}});
      result.status = "CHECKPOINT_SAVED";
      result.handoff_written = true;
      return result;
    }
    case LoopCheckpointAction::Baseline: {
      if (!head) {
        return fail(CoreError::config("Baseline requires head_sha or a Git repository with HEAD"));
      }
      // For project "app", branch "feat/x" and a head starting 0123456789abcd, the id is
      // "base:app:feat/x:0123456789ab". A second baseline on the same branch and commit gets the
      // same id.
      const auto id = fmt::format("base:{}:{}:{}", project_id, active, short_sha(*head));
      const auto summary = req.test_summary_json.value_or("{}");
      // Hashing comes before the writes, so a failure here leaves the store and the handoff file
      // as they were. The stored snapshot is what RecordFailure and Rollback later look up to find
      // their target.
      auto hashes = hash_tracked_files(root);
      if (!hashes) return std::unexpected(hashes.error());
      if (auto s = storage::upsert_baseline_snapshot(*store, id, project_id, active, *head, summary,
                                                     std::move(*hashes));
          !s) {
        return std::unexpected(s.error());
      }
      if (auto s = write_handoff_file(root, capsule); !s) return std::unexpected(s.error());
      if (auto s = save_session(req.stage_idx); !s) return std::unexpected(s.error());
      if (auto s = storage::reset_branch_strikes(*store, project_id, active); !s) {
        return std::unexpected(s.error());
      }
      event("loop_baseline", "saved", {{"baseline_id", id}, {"head_sha", *head}});
      result.status = "BASELINE_SAVED";
      result.handoff_written = true;
      result.baseline_id = id;
      return result;
    }
    case LoopCheckpointAction::StageRollover: {
      // The history row belongs to the stage just finished and the session to the one that begins:
      // completing stage 2 logs under 2 and saves the session with 3.
      const auto next = req.stage_idx + 1;
      if (auto s = storage::append_stage_history(
              *store, project_id, active, req.stage_idx,
              fmt::format("Stage {} completed -> advancing to stage {}", req.stage_idx, next),
              head);
          !s) {
        return std::unexpected(s.error());
      }
      if (auto s = write_handoff_file(root, capsule); !s) return std::unexpected(s.error());
      if (auto s = save_session(next); !s) return std::unexpected(s.error());
      if (auto s = storage::reset_branch_strikes(*store, project_id, active); !s) {
        return std::unexpected(s.error());
      }
      event("loop_stage_rollover", "rolled_over", {{"stage_idx", next}});
      result.status = "STAGE_ROLLED_OVER";
      result.handoff_written = true;
      result.stage_idx = next;
      return result;
    }
    case LoopCheckpointAction::RecordFailure: {
      // Looked up before the strike is recorded, because the strike stores the baseline's commit.
      // No baseline is fine for the first two strikes.
      auto baseline = storage::latest_baseline_snapshot(*store, project_id, active);
      if (!baseline) return std::unexpected(baseline.error());
      std::optional<std::string> reason;
      if (req.failure_reason) reason = redact::sanitize_untrusted_text(*req.failure_reason);
      std::optional<std::string> baseline_sha;
      if (*baseline) baseline_sha = (*baseline)->head_sha;
      auto count = storage::record_branch_strike(*store, project_id, active, reason, baseline_sha);
      if (!count) return std::unexpected(count.error());
      if (auto s = storage::append_stage_history(
              *store, project_id, active, req.stage_idx,
              fmt::format("Strike {}/3: {}", *count, reason.value_or("verification failed")), head);
          !s) {
        return std::unexpected(s.error());
      }
      // Counts 1 and 2 fall through to the plain strike result below; 3 starts the rollback. Using
      // >= lets a later strike try again when an earlier rollback was refused and the count was
      // not reset.
      if (*count >= kStrikeLimit) {
        auto session = storage::get_session_state(*store, project_id, active);
        if (!session) return std::unexpected(session.error());
        // The commit named in the request wins, then the latest baseline, then the head stored
        // with the session. If none exists the call fails, but the strike and its history row stay
        // recorded.
        std::optional<std::string> target = req.rollback_sha;
        if (!target) target = baseline_sha;
        if (!target && *session) target = (*session)->head_sha;
        if (!target) {
          return fail(CoreError::config(
              "3rd strike reached, but no baseline SHA is available for atomic rollback"));
        }
        return execute_atomic_rollback(home, rollback_input(*target, reason, *count));
      }
      event("loop_strike", "recorded",
            {{"strikes", *count}, {"reason", reason ? nlohmann::json(*reason) : nullptr}});
      result.status = "STRIKE_RECORDED";
      result.strike_count = *count;
      if (*baseline) result.baseline_id = (*baseline)->id;
      return result;
    }
    case LoopCheckpointAction::Rollback: {
      auto baseline = storage::latest_baseline_snapshot(*store, project_id, active);
      if (!baseline) return std::unexpected(baseline.error());
      auto session = storage::get_session_state(*store, project_id, active);
      if (!session) return std::unexpected(session.error());
      // Same order of preference as on the third strike. The 0 passed below as the strike count
      // marks a rollback that strikes did not cause.
      std::optional<std::string> target = req.rollback_sha;
      if (!target && *baseline) target = (*baseline)->head_sha;
      if (!target && *session) target = (*session)->head_sha;
      if (!target) return fail(CoreError::config("No baseline SHA available for atomic rollback"));
      return execute_atomic_rollback(home, rollback_input(*target, req.failure_reason, 0));
    }
  }
  // Each case above returns, so this is reached only with an action value outside the enumerators;
  // the result then has an empty status.
  return result;
}

}  // namespace zorv::guardrails
