/*
 * Links a skills repository to the program and keeps the skill catalogue in step with it:
 * connecting, pulling, pushing, indexing and listing. The skills engine does the repository work,
 * and the handlers turn its reports into ordered JSON. Connecting, pulling and indexing refresh
 * the skills once the engine has succeeded, while a failure returns before that step. The status
 * command can also store push preferences and start an optimisation, so it is not purely a read.
 * Listing syncs the catalogue first and then reads the registry from the built-in agent's store.
 */
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "core/ids.hpp"
#include "desktop_state.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/external_bridge.hpp"
#include "skills_engine/repo.hpp"
#include "skills_engine/skill_catalog.hpp"
#include "skills_engine/sync.hpp"
#include "storage/agent_db.hpp"
#include "storage/db_router.hpp"
#include "ui_prefs/persistence.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ConnectSkillsRepoCmdArgs {
  std::string repo_path;
  std::optional<std::string> remote_url;
};

// With all three fields absent the command only reads the status; a field that is present may ask
// for a change, made before the answer is built.
struct GetSkillsRepoStatusCmdArgs {
  std::optional<bool> apply_optimize;
  std::optional<bool> skills_auto_sync_push;
  std::optional<std::string> skills_auto_push_freq;
};

struct SkillsRepoPushCmdArgs {
  std::optional<std::string> message;
};

struct SyncExternalSkillsCmdArgs {
  // Absent counts as false, so running the script takes an explicit true.
  std::optional<bool> execute;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ConnectSkillsRepoCmdArgs, required("repoPath", &R::repo_path),
                  optional("remoteUrl", &R::remote_url));

ZORV_COMMAND_ARGS(desktop::commands::GetSkillsRepoStatusCmdArgs,
                  optional("applyOptimize", &R::apply_optimize),
                  optional("skillsAutoSyncPush", &R::skills_auto_sync_push),
                  optional("skillsAutoPushFreq", &R::skills_auto_push_freq));

ZORV_COMMAND_ARGS(desktop::commands::SkillsRepoPushCmdArgs, optional("message", &R::message));

ZORV_COMMAND_ARGS(desktop::commands::SyncExternalSkillsCmdArgs, optional("execute", &R::execute));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

// What the window receives after indexing the linked repository: the engine's report and the
// skills it found, by name.
struct ExternalSkillsSyncResult {
  skills_engine::SkillsRepoSyncReport report;
  std::vector<skills_engine::ExternalSkillEntry> skills;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_RECORD(desktop::commands::ExternalSkillsSyncResult, "ExternalSkillsSyncResult",
            required("report", &R::report), required("skills", &R::skills));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {}  // namespace

CommandResult connect_skills_repo_cmd(DesktopState& state, ConnectSkillsRepoCmdArgs args) {
  auto status = skills_engine::connect_skills_repo(args.repo_path, args.remote_url);
  if (!status) return fail(status.error());
  // The refresh waits until the connection has succeeded, so a refused path or remote leaves the
  // current skills alone.
  refresh_skills(state);
  return record_kit::write_record_ordered(*status);
}

CommandResult get_skills_repo_status_cmd(DesktopState& state, GetSkillsRepoStatusCmdArgs args) {
  const auto auto_push = args.skills_auto_sync_push;
  const auto freq = args.skills_auto_push_freq;
  // These tests ask whether a value was sent, not what it is: a request with skillsAutoSyncPush
  // set to false still enters the block and stores false.
  if (auto_push || freq) {
    // Both preferences are changed in one call, and a field that was not sent keeps its live
    // value. The lambda receives the live preferences by reference, so assigning to them is
    // enough.
    auto stored = change_live_prefs(state, [&](ui_prefs::UiPrefs& live) {
      if (auto_push) live.skills_auto_sync_push = *auto_push;
      if (freq) live.skills_auto_push_freq = *freq;
    });
    if (!stored) return std::unexpected(stored.error());
  }
  // The preferences are stored by now, so they stay changed even if the optimisation fails and the
  // command reports an error.
  if (args.apply_optimize.value_or(false)) {
    auto status = skills_engine::optimize_skills_repo(true);
    if (!status) return fail(status.error());
    return record_kit::write_record_ordered(*status);
  }
  // Without an optimisation the status is read last, after any preference change above.
  return record_kit::write_record_ordered(skills_engine::skills_repo_status());
}

CommandResult skills_repo_pull_cmd(DesktopState& state) {
  auto pulled = skills_engine::pull_skills_repo();
  if (!pulled) return fail(pulled.error());
  refresh_skills(state);
  return record_kit::write_record_ordered(*pulled);
}

// Unlike a pull, a push does not refresh the skills, so the desktop state goes unused. A missing
// message is passed to the engine as absent, leaving the wording to it.
CommandResult skills_repo_push_cmd(DesktopState&, SkillsRepoPushCmdArgs args) {
  auto pushed = skills_engine::push_skills_repo(args.message);
  if (!pushed) return fail(pushed.error());
  return record_kit::write_record_ordered(*pushed);
}

CommandResult sync_external_skills_cmd(DesktopState& state, SyncExternalSkillsCmdArgs args) {
  // The repository's own script runs only when the user asks for it here.
  auto report = skills_engine::sync_external_skills(args.execute.value_or(false));
  if (!report) return fail(report.error());
  // The skill list starts empty and stays so when no repository path is known; the report is still
  // returned.
  ExternalSkillsSyncResult result{std::move(*report), {}};
  if (const auto repo = skills_engine::skills_repo_path()) {
    result.skills = skills_engine::discover_external_skills(*repo);
  }
  // The refresh runs whether or not a repository path was found, as long as the indexing itself
  // succeeded.
  refresh_skills(state);
  return record_kit::write_record_ordered(result);
}

CommandResult list_skills(DesktopState& state) {
  // The sync must come before the read below, or the list could miss skills that changed since the
  // last one.
  sync_skill_catalog(state);
  storage::DbRouter& router = router_of(state);
  auto agent = router.get_agent_store(core::kBuiltInAgentId);
  // Opening the store and reading its rows can each fail, and either error ends the command. With
  // no rows the answer is an empty array.
  if (!agent) return fail(agent.error());
  auto rows = storage::list_skill_registry(*(*agent)->store);
  if (!rows) return fail(rows.error());
  json::Value out = json::Value::array();
  for (const auto& row : *rows) out.push_back(record_kit::write_record_ordered(row));
  return out;
}

// The with_args routes name the struct to decode before the handler is called, so that struct must
// match the handler's second parameter.
constinit const CommandRoute route::connect_skills_repo_cmd =
    with_args<ConnectSkillsRepoCmdArgs, commands::connect_skills_repo_cmd>;
constinit const CommandRoute route::get_skills_repo_status_cmd =
    with_args<GetSkillsRepoStatusCmdArgs, commands::get_skills_repo_status_cmd>;
constinit const CommandRoute route::list_skills = without_args<commands::list_skills>;
constinit const CommandRoute route::skills_repo_pull_cmd =
    without_args<commands::skills_repo_pull_cmd>;
constinit const CommandRoute route::skills_repo_push_cmd =
    with_args<SkillsRepoPushCmdArgs, commands::skills_repo_push_cmd>;
constinit const CommandRoute route::sync_external_skills_cmd =
    with_args<SyncExternalSkillsCmdArgs, commands::sync_external_skills_cmd>;

}  // namespace zorv::desktop::commands
