/*
 * Loads and saves the chat sync's state in the home root. Loading tries the current file, turns to
 * the older name only when the current one is absent, and then settles the parser version, which
 * decides whether a run may go on. Saving replaces the file first and touches the marker
 * afterwards. The health readers take the same loading path and use only its agent records.
 */
#include "importers/chat_sync_state.hpp"

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

namespace fs = std::filesystem;

namespace {

constexpr int kReadAttempts = 3;
constexpr std::chrono::milliseconds kReadRetryPause{5};

enum class ReadOutcome { Loaded, Missing, Unreadable };

// Reads and parses the file up to three times with 5 ms between tries, so text that does not parse
// is retried just like a failed read. `out` is assigned only on success.
ReadOutcome read_state_file(const fs::path& path, ChatSyncState& out) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) return ReadOutcome::Missing;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kReadRetryPause);
    auto text = util::read_file(path);
    if (!text) continue;
    auto parsed = parse_chat_sync_state(*text);
    if (!parsed) continue;
    out = std::move(*parsed);
    return ReadOutcome::Loaded;
  }
  return ReadOutcome::Unreadable;
}

}  // namespace

json::Value agent_sync_health_to_json(const AgentSyncHealth& h) {
  return record_kit::write_record_ordered(h);
}

json::Value chat_sync_state_to_json(const ChatSyncState& state) {
  return record_kit::write_record_ordered(state);
}

Result<ChatSyncState> parse_chat_sync_state(std::string_view text) {
  if (!util::is_valid_utf8(text)) return fail(CoreError::json("state file is not valid UTF-8"));
  static constexpr std::array<std::string_view, 2> kMaps = {"files", "agents"};
  auto parsed = json::parse_with_maps(text, kMaps);
  if (!parsed) return fail(parsed.error());
  return record_kit::decode_value<ChatSyncState>(*parsed);
}

LoadedChatSyncState load_chat_sync_state(const core::HomeLayout& home) {
  LoadedChatSyncState loaded;
  switch (read_state_file(home.root() / kChatSyncStateFile, loaded.state)) {
    case ReadOutcome::Loaded:
      break;
    case ReadOutcome::Unreadable:
      // A file that exists but stays unreadable must not pass for a missing one, or the run would
      // start from empty watermarks and save over it.
      return {ChatSyncState{}, true};
    case ReadOutcome::Missing:
      // An older file that is missing or does not parse counts as no history, and the sync starts
      // from empty maps.
      if (read_state_file(home.root() / kOldChatSyncStateFile, loaded.state) !=
          ReadOutcome::Loaded) {
        loaded.state = ChatSyncState{};
      }
      break;
  }
  // Versions 0 to 2 are raised to 2 and keep their watermarks; a state marked 3 keeps its number
  // and sets skip_run.
  if (loaded.state.parser_version <= kChatParserVersion) {
    loaded.state.parser_version = kChatParserVersion;
  } else {
    loaded.skip_run = true;
  }
  return loaded;
}

Status save_chat_sync_state(const core::HomeLayout& home, const ChatSyncState& state) {
  ChatSyncState copy = state;
  copy.parser_version = std::max(copy.parser_version, kChatParserVersion);
  if (auto made = util::create_dirs(home.root()); !made) return fail(made.error());
  const auto text = json::write_pretty(chat_sync_state_to_json(copy)) + "\n";
  // A failure here returns before the marker is touched, while a marker that cannot be written
  // does not fail the save.
  if (auto written = util::write_file_atomic(home.root() / kChatSyncStateFile, text); !written) {
    return fail(written.error());
  }
  (void)util::write_file_in_place(last_sync_marker_path(home), "1");
  return {};
}

std::vector<AgentSyncHealth> agent_sync_health(const core::HomeLayout& home) {
  // skip_run is not looked at here, so an unreadable state simply gives an empty list.
  auto loaded = load_chat_sync_state(home);
  std::vector<AgentSyncHealth> out;
  out.reserve(loaded.state.agents.size());
  for (auto& [_, h] : loaded.state.agents) out.push_back(std::move(h));
  return out;
}

std::string agent_sync_health_json(const std::vector<AgentSyncHealth>& list) {
  json::Value arr = json::Value::array();
  for (const auto& h : list) arr.push_back(agent_sync_health_to_json(h));
  return json::write_compact(arr);
}

fs::path last_sync_marker_path(const core::HomeLayout& home) {
  return home.root() / kChatSyncMarkerFile;
}

}  // namespace zorv::importers
