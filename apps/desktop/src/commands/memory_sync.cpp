/*
 * Connects the home folder's memory repository to a remote, pulls from it, pushes to it, and
 * audits or optimizes it. The git work is done on the home folder by the git_memory calls, and
 * their reports become the answers. Connecting with an immediate pull and the separate pull
 * command share one helper, so both refresh the program's memory after new content arrives. The
 * audit command can also store sync preferences, which it does before the audit runs.
 */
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

// The arguments of the commands below, in the order they are checked.
struct AuditOrOptimizeGitMemoryCmdArgs {
  std::optional<bool> apply;
  std::optional<bool> auto_sync_memory;
  std::optional<std::string> memory_auto_push_freq;
};

struct SyncRemoteConnectArgs {
  std::string remote_url;
  // Not optional, unlike the flags of the audit command: a connect request has to say whether to
  // pull.
  bool pull_now;
};

struct SyncRemotePushCmdArgs {
  std::optional<std::string> message;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::AuditOrOptimizeGitMemoryCmdArgs, optional("apply", &R::apply),
                  optional("autoSyncMemory", &R::auto_sync_memory),
                  optional("memoryAutoPushFreq", &R::memory_auto_push_freq));

ZORV_COMMAND_ARGS(desktop::commands::SyncRemoteConnectArgs, required("remoteUrl", &R::remote_url),
                  required("pullNow", &R::pull_now));

ZORV_COMMAND_ARGS(desktop::commands::SyncRemotePushCmdArgs, optional("message", &R::message));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

// The branch a newly connected home repository starts on.
constexpr std::string_view kMemoryBranch = "main";

// The refresh has to follow a successful pull, because only then can the home folder hold content
// the running program has not seen. A failed pull returns first and refreshes nothing.
CommandResult pull_and_refresh(DesktopState& state) {
  auto pulled = git_memory::pull_memory_remote(state.home);
  if (!pulled) return fail(pulled.error());
  refresh_memory(state);
  return record_kit::write_record_ordered(*pulled);
}

}  // namespace

CommandResult sync_remote_connect(DesktopState& state, SyncRemoteConnectArgs args) {
  // Pasted addresses often carry stray spaces or a line end. The trimmed text is copied into its
  // own string, and that copy is what gets connected.
  const std::string url(util::trim_unicode_whitespace(args.remote_url));
  auto connected = git_memory::connect_memory_remote(state.home, url, std::string(kMemoryBranch));
  if (!connected) return fail(connected.error());
  // Without a pull the answer is the connection report; with one it is the pull report, so the
  // shape of the answer depends on this flag.
  if (!args.pull_now) return record_kit::write_record_ordered(*connected);
  // A failed pull leaves the remote connected, so a later pull can retry without it.
  return pull_and_refresh(state);
}

CommandResult sync_remote_pull_cmd(DesktopState& state) {
  return pull_and_refresh(state);
}

CommandResult sync_remote_push_cmd(DesktopState& state, SyncRemotePushCmdArgs args) {
  auto pushed = git_memory::push_memory_remote(state.home, args.message);
  if (!pushed) return fail(pushed.error());
  return record_kit::write_record_ordered(*pushed);
}

CommandResult audit_or_optimize_git_memory_cmd(DesktopState& state,
                                               AuditOrOptimizeGitMemoryCmdArgs args) {
  // With neither preference sent, the stored preferences are not touched at all. Presence is what
  // counts: autoSyncMemory sent as false still enters this block and stores false.
  if (args.auto_sync_memory || args.memory_auto_push_freq) {
    auto stored = change_live_prefs(state, [&](ui_prefs::UiPrefs& live) {
      // Each field is written only if it was sent, so a request with just one of them leaves the
      // other at its live value.
      if (args.auto_sync_memory) live.git_auto_sync_memory = *args.auto_sync_memory;
      if (args.memory_auto_push_freq) live.memory_auto_push_freq = *args.memory_auto_push_freq;
    });
    // This error already has the form of a command answer, so it is passed on as it is and not
    // wrapped by fail. The preferences are stored before the audit, so they stay changed even if
    // the audit then fails.
    if (!stored) return std::unexpected(stored.error());
  }
  // An absent apply flag means false, so changing the repository has to be asked for.
  auto report = git_memory::audit_or_optimize_git_memory(state.home, args.apply.value_or(false));
  if (!report) return fail(report.error());
  return record_kit::write_record_ordered(*report);
}

constinit const CommandRoute route::audit_or_optimize_git_memory_cmd =
    with_args<AuditOrOptimizeGitMemoryCmdArgs, commands::audit_or_optimize_git_memory_cmd>;
constinit const CommandRoute route::sync_remote_connect =
    with_args<SyncRemoteConnectArgs, commands::sync_remote_connect>;
constinit const CommandRoute route::sync_remote_pull_cmd =
    without_args<commands::sync_remote_pull_cmd>;
constinit const CommandRoute route::sync_remote_push_cmd =
    with_args<SyncRemotePushCmdArgs, commands::sync_remote_push_cmd>;

}  // namespace zorv::desktop::commands
