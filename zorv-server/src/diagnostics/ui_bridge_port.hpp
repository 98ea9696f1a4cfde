#pragma once

// What the diagnostics need of the UI bridge client: its health record and one get_state
// command. The bridge itself lives elsewhere; until it is wired in, the session-file client
// below answers what a desktop without a bridge session looks like.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"

namespace zorv::diagnostics {

inline constexpr std::string_view kSessionFileName = "ui-bridge.json";
inline constexpr std::string_view kSessionPathEnv = "ZORV_UI_BRIDGE_PATH";

// The Chromium switches that keep a hidden or covered page's timers and renderer running.
inline constexpr std::string_view kRequiredBrowserArgs[] = {
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows"};

struct UiBridgeHealth {
  bool reachable = false;
  bool authenticated = false;
  bool stale_session = false;
  std::string session_path;
  std::optional<std::uint16_t> port;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> background_throttling;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> remediation_hint;
};

// The parts of a get_state answer the checks read.
struct UiStateAnswer {
  bool focused = false;
  std::uint64_t target_count = 0;
};
struct UiGetStateResponse {
  bool ok = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> remediation_hint;
  std::uint64_t latency_ms = 0;
  std::optional<UiStateAnswer> state;
};

class UiBridgeClient {
 public:
  virtual ~UiBridgeClient() = default;
  [[nodiscard]] virtual const std::filesystem::path& session_path() const = 0;
  // Never fails: every problem is described inside the record.
  virtual UiBridgeHealth health() = 0;
  virtual UiGetStateResponse get_state() = 0;
};

// ZORV_UI_BRIDGE_PATH when it holds a non-blank value (trimmed), else
// <project root>/.zorv/ui-bridge.json when that file exists, else ui-bridge.json in the home.
std::filesystem::path locate_session_file(const HomeLayout& home,
                                          const std::optional<std::filesystem::path>& project_root);

// A client bound to the session file. Without a bridge server in this build no session can be
// verified: a missing file reads as the desktop being offline, any other as a stale session.
std::unique_ptr<UiBridgeClient> build_bridge_http_client(std::filesystem::path session_file);

// True when each required switch occurs in the text.
bool has_required_browser_args(std::string_view args);

}  // namespace zorv::diagnostics
