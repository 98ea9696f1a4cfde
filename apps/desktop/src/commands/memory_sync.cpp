#include <exception>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "git_memory/audit.hpp"
#include "git_memory/sync.hpp"
#include "learning/indexer_services.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/sync.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/indexer.hpp"
#include "ui_prefs/persistence.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

namespace {

// The built-in agent whose database holds the home memory.
constexpr std::string_view kMemoryAgent = "vovoreroder";
// The branch a newly connected home repository starts on.
constexpr std::string_view kMemoryBranch = "main";

// A follow-up step: what it fails with goes to the log, never to the command's answer.
template <class F>
void follow_up(std::string_view step, F&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    spdlog::warn("memory refresh: {} failed: {}", step, e.what());
  }
}

// After a pull brought new files: the skill catalog, every memory file chunked again (also
// those the pull left alone, so nothing indexed from before survives a changed history) and
// the brain view's satellites. The answer stays the pull's.
void refresh_memory(DesktopState& state) {
  const auto router = state.core && state.core->app_state ? state.core->app_state->db : nullptr;
  follow_up("catalog sync", [&] {
    if (!router) return;
    if (auto synced = skills_engine::sync_skill_catalog(state.home, *router, kMemoryAgent);
        !synced) {
      spdlog::warn("memory refresh: catalog sync failed: {}", synced.error().message());
    }
  });
  follow_up("re-index", [&] {
    if (!router) return;
    if (auto indexed = storage::reindex_memory_files(state.home, *router, kMemoryAgent,
                                                     std::nullopt, /*full_rebuild=*/true,
                                                     learning::memory_indexer_services());
        !indexed) {
      spdlog::warn("memory refresh: re-index failed: {}", indexed.error().message());
    }
  });
  follow_up("agent registry", [&] {
    if (state.subsystems.telemetry.refresh_agent_registry) {
      state.subsystems.telemetry.refresh_agent_registry(state.home);
    }
  });
}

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
    // The live record takes the sent values first; only a stored record replaces it with its
    // normalised form, so a failed store leaves what was sent.
    auto stored = state.ui_prefs->update([&](ui_prefs::UiPrefs& live) -> Status {
      if (auto_sync != args.end()) live.git_auto_sync_memory = auto_sync->get<bool>();
      if (freq != args.end()) live.memory_auto_push_freq = freq->get<std::string>();
      ui_prefs::UiPrefs normalised = ui_prefs::normalize_ui_prefs(live);
      if (auto ok = ui_prefs::persist_ui_prefs(normalised, state.home); !ok) {
        return fail(ok.error());
      }
      live = std::move(normalised);
      return {};
    });
    if (!stored) return std::unexpected(stored.error().message());
  }
  const auto apply = args.find("apply");
  auto report = git_memory::audit_or_optimize_git_memory(state.home,
                                                         apply != args.end() && apply->get<bool>());
  if (!report) return std::unexpected(report.error().message());
  return record_kit::write_record_ordered(*report);
}

}  // namespace zorv::desktop::commands
