#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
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

// What the window receives after indexing the linked repository: the engine's report and the
// skills it found, by name.
struct ExternalSkillsSyncResult {
  skills_engine::SkillsRepoSyncReport report;
  std::vector<skills_engine::ExternalSkillEntry> skills;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

template <>
struct RecordInfo<desktop::commands::ExternalSkillsSyncResult> {
  static constexpr std::string_view name = "ExternalSkillsSyncResult";
  static constexpr std::string_view type_id = "ExternalSkillsSyncResult";
  static const auto& fields() {
    using R = desktop::commands::ExternalSkillsSyncResult;
    static const auto f =
        std::tuple{required("report", &R::report), required("skills", &R::skills)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

std::shared_ptr<storage::DbRouter> router_of(const DesktopState& state) {
  if (!state.core || !state.core->app_state) return nullptr;
  return state.core->app_state->db;
}

std::optional<std::string> text_arg(const json::Value& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_arg(const json::Value& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

CommandResult connect_skills_repo_cmd(DesktopState& state, const json::Value& args) {
  auto status = skills_engine::connect_skills_repo(args["repoPath"].get<std::string>(),
                                                   text_arg(args, "remoteUrl"));
  if (!status) return std::unexpected(status.error().message());
  refresh_skills(state);
  return record_kit::write_record_ordered(*status);
}

CommandResult get_skills_repo_status_cmd(DesktopState& state, const json::Value& args) {
  const auto auto_push = bool_arg(args, "skillsAutoSyncPush");
  const auto freq = text_arg(args, "skillsAutoPushFreq");
  if (auto_push || freq) {
    auto stored = change_live_prefs(state, [&](ui_prefs::UiPrefs& live) {
      if (auto_push) live.skills_auto_sync_push = *auto_push;
      if (freq) live.skills_auto_push_freq = *freq;
    });
    if (!stored) return std::unexpected(stored.error());
  }
  if (bool_arg(args, "applyOptimize").value_or(false)) {
    auto status = skills_engine::optimize_skills_repo(true);
    if (!status) return std::unexpected(status.error().message());
    return record_kit::write_record_ordered(*status);
  }
  return record_kit::write_record_ordered(skills_engine::skills_repo_status());
}

CommandResult skills_repo_pull_cmd(DesktopState& state, const json::Value&) {
  auto pulled = skills_engine::pull_skills_repo();
  if (!pulled) return std::unexpected(pulled.error().message());
  refresh_skills(state);
  return record_kit::write_record_ordered(*pulled);
}

CommandResult skills_repo_push_cmd(DesktopState&, const json::Value& args) {
  auto pushed = skills_engine::push_skills_repo(text_arg(args, "message"));
  if (!pushed) return std::unexpected(pushed.error().message());
  return record_kit::write_record_ordered(*pushed);
}

CommandResult sync_external_skills_cmd(DesktopState& state, const json::Value& args) {
  // The repository's own script runs only when the user asks for it here.
  auto report = skills_engine::sync_external_skills(bool_arg(args, "execute").value_or(false));
  if (!report) return std::unexpected(report.error().message());
  ExternalSkillsSyncResult result{std::move(*report), {}};
  if (const auto repo = skills_engine::skills_repo_path()) {
    result.skills = skills_engine::discover_external_skills(*repo);
  }
  refresh_skills(state);
  return record_kit::write_record_ordered(result);
}

CommandResult list_skills(DesktopState& state, const json::Value&) {
  sync_skill_catalog(state);
  const auto router = router_of(state);
  if (!router)
    return std::unexpected(CoreError::internal("application state is not built").message());
  auto agent = router->get_agent_store(kBuiltInAgent);
  if (!agent) return std::unexpected(agent.error().message());
  auto rows = storage::list_skill_registry(*(*agent)->store);
  if (!rows) return std::unexpected(rows.error().message());
  json::Value out = json::Value::array();
  for (const auto& row : *rows) out.push_back(record_kit::write_record_ordered(row));
  return out;
}

}  // namespace zorv::desktop::commands
