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

json::Value optional_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

Result<ChatFileWatermark> parse_watermark(const json::Value& v) {
  auto r = json::ObjectReader::open(v, "struct ChatFileWatermark");
  if (!r) return fail(r.error());
  ChatFileWatermark w;
  if (auto s = r->required<std::int64_t>("last_modified_ms", w.last_modified_ms); !s) {
    return fail(s.error());
  }
  if (auto s = r->required<std::uint64_t>("last_byte_offset", w.last_byte_offset); !s) {
    return fail(s.error());
  }
  return w;
}

Result<AgentSyncHealth> parse_health(const json::Value& v) {
  auto r = json::ObjectReader::open(v, "struct AgentSyncHealth");
  if (!r) return fail(r.error());
  AgentSyncHealth h;
  Status s = r->required<std::string>("agent_id", h.agent_id);
  if (s) s = r->optional<std::optional<std::string>>("last_sync_at", h.last_sync_at);
  if (s) s = r->required<std::int64_t>("last_sync_epoch_ms", h.last_sync_epoch_ms);
  if (s) s = r->required<std::uint64_t>("files_tracked", h.files_tracked);
  if (s) s = r->required<std::uint64_t>("turns_total", h.turns_total);
  if (s) s = r->required<bool>("healthy", h.healthy);
  if (s) s = r->optional<std::optional<std::string>>("last_error", h.last_error);
  if (!s) return fail(s.error());
  return h;
}

template <class T, class Parse>
Status read_map(const json::ObjectReader& r, std::string_view key, std::map<std::string, T>& out,
                Parse parse) {
  const json::Value* v = r.find(key);
  if (v == nullptr) return {};
  if (!v->is_object()) return fail(json::invalid_type(*v, "a map"));
  for (const auto& [name, item] : v->items()) {
    auto parsed = parse(item);
    if (!parsed) return fail(parsed.error());
    out.insert_or_assign(name, std::move(*parsed));
  }
  return {};
}

enum class ReadOutcome { Loaded, Missing, Unreadable };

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
  json::Value o = json::Value::object();
  o["agent_id"] = h.agent_id;
  o["last_sync_at"] = optional_text(h.last_sync_at);
  o["last_sync_epoch_ms"] = h.last_sync_epoch_ms;
  o["files_tracked"] = h.files_tracked;
  o["turns_total"] = h.turns_total;
  o["healthy"] = h.healthy;
  o["last_error"] = optional_text(h.last_error);
  return o;
}

json::Value chat_sync_state_to_json(const ChatSyncState& state) {
  json::Value files = json::Value::object();
  for (const auto& [key, w] : state.files) {
    json::Value o = json::Value::object();
    o["last_modified_ms"] = w.last_modified_ms;
    o["last_byte_offset"] = w.last_byte_offset;
    files[key] = std::move(o);
  }
  json::Value agents = json::Value::object();
  for (const auto& [key, h] : state.agents) agents[key] = agent_sync_health_to_json(h);
  json::Value out = json::Value::object();
  out["parser_version"] = state.parser_version;
  out["files"] = std::move(files);
  out["agents"] = std::move(agents);
  return out;
}

Result<ChatSyncState> parse_chat_sync_state(std::string_view text) {
  if (!util::is_valid_utf8(text)) return fail(CoreError::json("state file is not valid UTF-8"));
  static constexpr std::array<std::string_view, 2> kMaps = {"files", "agents"};
  auto parsed = json::parse_with_maps(text, kMaps);
  if (!parsed) return fail(parsed.error());
  auto r = json::ObjectReader::open(*parsed, "struct ChatSyncState");
  if (!r) return fail(r.error());
  ChatSyncState state;
  if (auto s = r->optional<std::uint32_t>("parser_version", state.parser_version); !s) {
    return fail(s.error());
  }
  if (auto s = read_map(*r, "files", state.files, parse_watermark); !s) return fail(s.error());
  if (auto s = read_map(*r, "agents", state.agents, parse_health); !s) return fail(s.error());
  return state;
}

LoadedChatSyncState load_chat_sync_state(const core::HomeLayout& home) {
  LoadedChatSyncState loaded;
  switch (read_state_file(home.root() / kChatSyncStateFile, loaded.state)) {
    case ReadOutcome::Loaded:
      break;
    case ReadOutcome::Unreadable:
      return {ChatSyncState{}, true};
    case ReadOutcome::Missing:
      if (read_state_file(home.root() / kOldChatSyncStateFile, loaded.state) !=
          ReadOutcome::Loaded) {
        loaded.state = ChatSyncState{};
      }
      break;
  }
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
  if (auto written = util::write_file_atomic(home.root() / kChatSyncStateFile, text); !written) {
    return fail(written.error());
  }
  (void)util::write_file_in_place(last_sync_marker_path(home), "1");
  return {};
}

std::vector<AgentSyncHealth> agent_sync_health(const core::HomeLayout& home) {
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
