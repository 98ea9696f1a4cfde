#pragma once

// ui-bridge.json: where a running desktop's bridge listens and the secret it expects. The
// desktop writes it once its listener is bound; clients read it afresh for every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::ui_bridge {

inline constexpr std::string_view kSessionFileName = "ui-bridge.json";
inline constexpr std::string_view kSessionPathEnv = "ZORV_UI_BRIDGE_PATH";
inline constexpr std::string_view kBackgroundThrottling = "disabled";
// The web engine's switches that keep a hidden or covered page's timers and renderer running.
inline constexpr std::string_view kWebviewBrowserArgs[] = {
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows"};
// The three switches joined by single spaces, as published.
std::string joined_browser_args();

struct UiBridgeSessionFile {
  std::uint32_t version = 1;
  std::uint32_t pid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string token;
  std::string started_at;
  std::string background_throttling;
  std::string additional_browser_args;
};

// ZORV_UI_BRIDGE_PATH (trimmed, when not blank); else <user_home>/.zorv/ui-bridge.json when
// that file exists; else <home>/ui-bridge.json.
std::filesystem::path ui_bridge_session_path(const std::filesystem::path& home,
                                             const std::optional<std::filesystem::path>& user_home);

// "zorv_ui_" and 64 lower-case hex digits of 32 random bytes.
std::string new_session_token();

// The file's exact text: two-space indentation, keys in field order, one final line feed.
std::string serialize_session_file(const UiBridgeSessionFile& session);
Result<UiBridgeSessionFile> decode_session_file(std::string_view text);

// Creates missing directories, writes a 0600 temporary sibling and renames it over the file;
// a reader sees the old file or the new one, never none.
Status write_session_file(const std::filesystem::path& path, const UiBridgeSessionFile& session);
Result<UiBridgeSessionFile> read_session_file(const std::filesystem::path& path);

// What the record shows of its desktop. `stale` only on proof that it describes no live one: a
// host that is not loopback; port, token or pid missing; no such process, or a process that
// started well after the file was written (its pid was reused); or a connect to the port that
// is refused. A connect that does not complete within 150 ms proves nothing (a live desktop on
// a busy machine, or one whose accept queue is full, answers late): `unknown`.
enum class SessionLiveness { live, stale, unknown };
SessionLiveness session_liveness(const UiBridgeSessionFile& session);
// session_liveness(session) == stale: an unknown one is never deleted or replaced.
bool session_is_stale(const UiBridgeSessionFile& session);

// Deletes an unreadable or stale file; a live one stays.
void clear_stale_session_file(const std::filesystem::path& path);
// Deletes the file only while it holds `token`; a corrupt file stays.
void remove_session_file_if_owned(const std::filesystem::path& path, std::string_view token);

// True when all three switches occur in `args`, in any order among other text.
bool has_required_browser_args(std::string_view args);

// Whether anything is at `path` (its metadata can be read).
bool session_path_exists(const std::filesystem::path& path);

}  // namespace zorv::ui_bridge
