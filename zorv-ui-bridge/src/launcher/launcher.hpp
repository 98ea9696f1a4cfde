#pragma once

// Makes sure a desktop with a live bridge exists for a session file: reports one that answers,
// otherwise clears a stale file, starts the desktop detached and waits for its bridge.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace zorv::ui_bridge {

inline constexpr std::string_view kDesktopBinEnv = "ZORV_DESKTOP_BIN";
inline constexpr std::string_view kDisableAutoLaunchEnv = "ZORV_DISABLE_AUTO_LAUNCH";
inline constexpr std::string_view kDesktopBinaryName = "zorv-desktop";

struct DesktopLaunchResult {
  bool ok = false;
  bool already_running = false;
  bool launched = false;
  bool ready = false;
  bool visible = false;
  std::optional<std::string> binary_path;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> message;
};

json::Value to_json(const DesktopLaunchResult& r);
json::Value desktop_launch_result_root_schema();

// ZORV_DESKTOP_BIN (trimmed) when it names a regular file; else zorv-desktop beside the
// running executable, else in that folder's parent. Nothing relative to the working directory.
std::optional<std::filesystem::path> locate_desktop_binary();

// ZORV_DISABLE_AUTO_LAUNCH, trimmed, is exactly "1", "yes" or "true".
bool auto_launch_disabled();

// Blocking; the wait is clamped to 500..15000 ms and counts from the start of the call. A
// desktop it starts serves `home` when one is given (as ZORV_HOME), else the home its own
// environment names.
DesktopLaunchResult ensure_desktop_running(const std::filesystem::path& session_path,
                                           std::uint64_t wait_ms, bool visible,
                                           const std::optional<std::filesystem::path>& home = {});

}  // namespace zorv::ui_bridge
