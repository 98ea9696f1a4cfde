#pragma once

// What the chat sync remembers between runs: how far every transcript was read and how each
// agent's import fares, kept in `chat_sync_state_v2.json`, and the marker of the last save.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::importers {

inline constexpr std::uint32_t kChatParserVersion = 2;
inline constexpr std::string_view kChatSyncStateFile = "chat_sync_state_v2.json";
inline constexpr std::string_view kOldChatSyncStateFile = "chat_sync_state.json";
inline constexpr std::string_view kChatSyncMarkerFile = "chat_sync.last_sync";

struct ChatFileWatermark {
  std::int64_t last_modified_ms = 0;
  std::uint64_t last_byte_offset = 0;

  friend bool operator==(const ChatFileWatermark&, const ChatFileWatermark&) = default;
};

struct AgentSyncHealth {
  std::string agent_id;
  std::optional<std::string> last_sync_at;
  std::int64_t last_sync_epoch_ms = 0;
  std::uint64_t files_tracked = 0;
  std::uint64_t turns_total = 0;
  bool healthy = false;
  std::optional<std::string> last_error;

  friend bool operator==(const AgentSyncHealth&, const AgentSyncHealth&) = default;
};

struct ChatSyncState {
  std::uint32_t parser_version = 0;
  std::map<std::string, ChatFileWatermark> files;
  std::map<std::string, AgentSyncHealth> agents;

  friend bool operator==(const ChatSyncState&, const ChatSyncState&) = default;
};

struct LoadedChatSyncState {
  ChatSyncState state;
  // The state must not be touched: unreadable, or written by a newer parser.
  bool skip_run = false;
};

json::Value agent_sync_health_to_json(const AgentSyncHealth& health);
json::Value chat_sync_state_to_json(const ChatSyncState& state);
Result<ChatSyncState> parse_chat_sync_state(std::string_view text);

LoadedChatSyncState load_chat_sync_state(const core::HomeLayout& home);
// Writes the state (version at least 2) through a temporary sibling and a rename, then touches
// the marker `chat_sync.last_sync`.
Status save_chat_sync_state(const core::HomeLayout& home, const ChatSyncState& state);
// The stored health records in ascending byte order of agent id.
std::vector<AgentSyncHealth> agent_sync_health(const core::HomeLayout& home);
// The reply of the window's health command: a compact JSON array of the records.
std::string agent_sync_health_json(const std::vector<AgentSyncHealth>& list);

std::filesystem::path last_sync_marker_path(const core::HomeLayout& home);

}  // namespace zorv::importers

namespace zorv::record_kit {

// The state file keeps its keys in field order; its figures are named "u64" in failures.
template <>
struct RecordInfo<importers::ChatFileWatermark> : NamedRecord<"ChatFileWatermark"> {
  static constexpr bool objects_only = true;
  static const auto& fields() {
    using R = importers::ChatFileWatermark;
    static const auto f =
        std::tuple{required("last_modified_ms", &R::last_modified_ms),
                   decoded_by(required("last_byte_offset", &R::last_byte_offset), &decode_u64)};
    return f;
  }
};

template <>
struct RecordInfo<importers::AgentSyncHealth> : NamedRecord<"AgentSyncHealth"> {
  static constexpr bool objects_only = true;
  static const auto& fields() {
    using R = importers::AgentSyncHealth;
    static const auto f =
        std::tuple{required("agent_id", &R::agent_id),
                   nullable("last_sync_at", &R::last_sync_at),
                   required("last_sync_epoch_ms", &R::last_sync_epoch_ms),
                   decoded_by(required("files_tracked", &R::files_tracked), &decode_u64),
                   decoded_by(required("turns_total", &R::turns_total), &decode_u64),
                   required("healthy", &R::healthy),
                   nullable("last_error", &R::last_error)};
    return f;
  }
};

// Every key may be absent; "files" and "agents" are maps keyed by transcript path and agent.
template <>
struct RecordInfo<importers::ChatSyncState> : NamedRecord<"ChatSyncState"> {
  static constexpr bool objects_only = true;
  static const auto& fields() {
    using R = importers::ChatSyncState;
    static const auto f = std::tuple{
        defaulted("parser_version", &R::parser_version, 0U),
        defaulted("files", &R::files, std::map<std::string, importers::ChatFileWatermark>{}),
        defaulted("agents", &R::agents, std::map<std::string, importers::AgentSyncHealth>{})};
    return f;
  }
};

}  // namespace zorv::record_kit
