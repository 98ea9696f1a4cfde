#pragma once

// The agent-side half of the bridge: reads the session file afresh for every call, checks the
// bridge's health and carries one command to the desktop. Every outcome is a record; nothing
// here retries, starts the desktop or touches the session file.

#include <chrono>
#include <filesystem>
#include <optional>

#include "types/session_file.hpp"
#include "types/ui_command.hpp"
#include "types/ui_records.hpp"

namespace zorv::ui_bridge {

inline constexpr std::chrono::milliseconds kClientConnectTimeout{150};
inline constexpr std::chrono::milliseconds kHealthTimeout{450};
inline constexpr std::chrono::milliseconds kCommandTimeout{2200};

class UiBridgeClient {
 public:
  explicit UiBridgeClient(std::filesystem::path session_path)
      : session_path_(std::move(session_path)) {}
  [[nodiscard]] const std::filesystem::path& session_path() const noexcept { return session_path_; }

 private:
  std::filesystem::path session_path_;
};

UiBridgeClient new_ui_bridge_client(const std::filesystem::path& home,
                                    const std::optional<std::filesystem::path>& user_home);
UiBridgeClient build_bridge_http_client(std::filesystem::path session_path);

// The live session, or the failure reply a command gets without one.
std::expected<UiBridgeSessionFile, UiResponse> load_live_session(
    const UiBridgeClient& client, const std::string& request_id,
    std::chrono::steady_clock::time_point start);

// Blocking: at most the 150 ms staleness probe and one 450 ms request.
UiBridgeHealth ui_bridge_health(const UiBridgeClient& client);
// Blocking: at most the 150 ms staleness probe and one 2.2 s request.
UiResponse send_ui_command(const UiBridgeClient& client, const UiCommand& command);

// Blocking: at most the 150 ms staleness probe and one 450 ms request. The window's own flags
// as the desktop holds them, read without its page; nothing when no live bridge answered them.
std::optional<UiWindowState> ui_window_state(const UiBridgeClient& client);

// Usable: reachable, authenticated and not stale (a "bridge_unhealthy" report counts).
bool bridge_usable(const UiBridgeHealth& health);

}  // namespace zorv::ui_bridge
