#include <exception>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "desktop_state.hpp"
#include "git_memory/audit.hpp"
#include "git_memory/sync.hpp"
#include "record_kit/record.hpp"
#include "storage/db_router.hpp"
#include "ui_prefs/persistence.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

namespace {

// The branch a newly connected home repository starts on.
constexpr std::string_view kMemoryBranch = "main";

CommandResult pull_and_refresh(DesktopState& state) {
  auto pulled = git_memory::pull_memory_remote(state.home);
  if (!pulled) return std::unexpected(pulled.error().message());
  refresh_memory(state);
  return record_kit::write_record_ordered(*pulled);
}

}  // namespace

CommandResult sync_remote_connect(DesktopState& state, const json::Value& args) {
  const std::string url(util::trim_unicode_whitespace(args["remoteUrl"].get<std::string>()));
  auto connected = git_memory::connect_memory_remote(state.home, url, std::string(kMemoryBranch));
  if (!connected) return std::unexpected(connected.error().message());
  if (!args["pullNow"].get<bool>()) return record_kit::write_record_ordered(*connected);
  // A failed pull leaves the remote connected, so a later pull can retry without it.
  return pull_and_refresh(state);
}

CommandResult sync_remote_pull_cmd(DesktopState& state, const json::Value&) {
  return pull_and_refresh(state);
}

CommandResult sync_remote_push_cmd(DesktopState& state, const json::Value& args) {
  std::optional<std::string> message;
  if (const auto it = args.find("message"); it != args.end()) message = it->get<std::string>();
  auto pushed = git_memory::push_memory_remote(state.home, message);
  if (!pushed) return std::unexpected(pushed.error().message());
  return record_kit::write_record_ordered(*pushed);
}

CommandResult audit_or_optimize_git_memory_cmd(DesktopState& state, const json::Value& args) {
  const auto auto_sync = args.find("autoSyncMemory");
  const auto freq = args.find("memoryAutoPushFreq");
  if (auto_sync != args.end() || freq != args.end()) {
    auto stored = change_live_prefs(state, [&](ui_prefs::UiPrefs& live) {
      if (auto_sync != args.end()) live.git_auto_sync_memory = auto_sync->get<bool>();
      if (freq != args.end()) live.memory_auto_push_freq = freq->get<std::string>();
    });
    if (!stored) return std::unexpected(stored.error());
  }
  const auto apply = args.find("apply");
  auto report = git_memory::audit_or_optimize_git_memory(state.home,
                                                         apply != args.end() && apply->get<bool>());
  if (!report) return std::unexpected(report.error().message());
  return record_kit::write_record_ordered(*report);
}

}  // namespace zorv::desktop::commands
