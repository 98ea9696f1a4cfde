#pragma once

// The desktop's end of the bridge: GET /ipc/health, POST /ipc/command and GET /ipc/window on
// 127.0.0.1, for callers that present this run's session token. Commands go to an executor the
// desktop supplies, the window's own flags to a reader it supplies; the server knows nothing of
// windows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "server/http_listener.hpp"
#include "types/session_file.hpp"
#include "types/ui_command.hpp"
#include "types/ui_records.hpp"

namespace zorv::ui_bridge {

inline constexpr std::string_view kBridgePortEnv = "ZORV_UI_BRIDGE_PORT";

// Runs one command and answers exactly once through the callback, from any thread. It has no
// error channel: a failure is a reply with `ok` false.
using UiCommandExecutor =
    std::function<void(UiCommandEnvelope, std::function<void(UiResponse)> done)>;

// ZORV_UI_BRIDGE_PORT read as a decimal port ("+" allowed, white space trimmed); 0 otherwise.
std::uint16_t configured_bridge_port();

// Exactly one Authorization header of visible ASCII and tabs, scheme "bearer" in any case
// followed by a space, a non-blank token whose SHA-256 equals the expected token's.
bool authorize_bridge_request(const std::vector<std::string>& authorization,
                              std::string_view expected_token);

// The window's state as the window system last reported it to the program, without the page:
// called on a listener thread, it must answer at once.
using UiWindowReader = std::function<UiWindowState()>;

struct UiBridgeServerState {
  std::string token;
  UiBridgeSessionFile session;
  UiCommandExecutor executor;
  // Empty: /ipc/window is not served.
  UiWindowReader window_reader;
};

// The routes on a state, framework-neutral (the listener and the tests drive them).
BridgeRoutes bridge_routes(std::shared_ptr<const UiBridgeServerState> state);

// A running bridge. Destroying it stops serving and removes the session file while it still
// holds this run's token.
class UiBridgeServerHandle {
 public:
  UiBridgeServerHandle(std::string token, std::filesystem::path session_path,
                       std::unique_ptr<BridgeListener> listener);
  ~UiBridgeServerHandle();
  UiBridgeServerHandle(const UiBridgeServerHandle&) = delete;
  UiBridgeServerHandle& operator=(const UiBridgeServerHandle&) = delete;

  [[nodiscard]] const std::string& token() const noexcept { return token_; }
  [[nodiscard]] const std::filesystem::path& session_path() const noexcept { return path_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return listener_->port(); }
  // Stops accepting and waits for answers in flight; the file stays.
  void stop();

 private:
  std::string token_;
  std::filesystem::path path_;
  std::unique_ptr<BridgeListener> listener_;
};

// Resolves the session path for `home`, clears a stale file, binds the port, writes the session
// file and serves. An error leaves no listener and no file of ours.
Result<std::unique_ptr<UiBridgeServerHandle>> start_ui_bridge_server(
    const std::filesystem::path& home, UiCommandExecutor executor,
    UiWindowReader window_reader = {});

}  // namespace zorv::ui_bridge
