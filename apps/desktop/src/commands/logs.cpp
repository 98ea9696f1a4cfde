#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "handler/model_tools.hpp"
#include "mcp_log/mcp_log.hpp"
#include "mcp_log/mcp_log_records.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "record_kit/record.hpp"
#include "telemetry/bridge.hpp"
#include "util/time.hpp"

namespace zorv::desktop::commands {

namespace {

constexpr std::uint64_t kDefaultLogLimit = 200;
constexpr std::uint64_t kDefaultTraceLimit = 30;

std::optional<std::string> text_arg(const json::Value& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON array of records whose objects keep their keys in byte order.
template <class T>
util::Json sorted_list(const T& items) {
  util::Json out = util::Json::array();
  for (const auto& item : items) out.push_back(record_kit::write_record(item));
  return out;
}

}  // namespace

CommandResult get_unified_logs_cmd(DesktopState& state, const json::Value& args) {
  auto entries = mcp_log::query_mcp_logs(state.home, args.value("limit", kDefaultLogLimit),
                                         text_arg(args, "level").value_or("all"),
                                         text_arg(args, "source"), text_arg(args, "query"));
  if (!entries) return std::unexpected(entries.error().message());
  json::Value out = json::Value::array();
  for (const auto& entry : *entries) out.push_back(mcp_log::mcp_log_entry_to_json(entry));
  return out;
}

CommandResult clear_unified_logs_cmd(DesktopState& state, const json::Value&) {
  if (auto cleared = mcp_log::clear_mcp_logs(state.home); !cleared) {
    return std::unexpected(cleared.error().message());
  }
  return json::Value(true);
}

// Built as one value tree: every object in it, nested ones included, writes its keys in byte
// order.
CommandResult get_live_trace_snapshot(DesktopState& state, const json::Value& args) {
  auto logs = mcp_log::read_mcp_logs(state.home, args.value("limit", kDefaultTraceLimit), "all");
  if (!logs) return std::unexpected(logs.error().message());
  const std::uint64_t pulse_ms = state.ui_prefs->read().active_pulse_ms;
  telemetry::TelemetrySnapshot snapshot;
  if (auto bridge = state.core ? state.core->telemetry_bridge : nullptr) {
    std::lock_guard lock(bridge->mutex);
    snapshot =
        telemetry::build_telemetry_snapshot(bridge->bridge, util::unix_millis_now(), pulse_ms);
  } else {
    snapshot = telemetry::build_telemetry_snapshot(telemetry::new_telemetry_bridge(),
                                                   util::unix_millis_now(), pulse_ms);
  }
  util::Json trace = util::Json::object();
  trace["model"] = record_kit::write_record(models::active_model_status());
  trace["logs"] = sorted_list(*logs);
  trace["recent_activity"] = sorted_list(snapshot.recent_activity);
  trace["total_tokens_saved"] = snapshot.total_tokens_saved;
  return json::Value(trace);
}

}  // namespace zorv::desktop::commands
