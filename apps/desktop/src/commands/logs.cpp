/*
 * Gives the window its log views: a filtered log query, a command that clears the logs, and a live
 * trace that joins the model status, recent logs and telemetry in one answer. Logs are read from
 * the home folder on each call, while telemetry comes from a bridge shared with the rest of the
 * program and is read under its mutex. The query writes its entries with the log's own JSON
 * writer; the trace uses the generic record writer.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "mcp_log/mcp_log.hpp"
#include "mcp_log/mcp_log_records.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "record_kit/record.hpp"
#include "telemetry/bridge.hpp"
#include "util/time.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct GetLiveTraceSnapshotArgs {
  std::optional<std::uint64_t> limit;
};

struct GetUnifiedLogsCmdArgs {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> query;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::GetLiveTraceSnapshotArgs,
                  u64_field(optional("limit", &R::limit)));

ZORV_COMMAND_ARGS(desktop::commands::GetUnifiedLogsCmdArgs, u64_field(optional("limit", &R::limit)),
                  optional("level", &R::level), optional("source", &R::source),
                  optional("query", &R::query));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

// The defaults replace only an absent limit: a request without one asks for 200 log entries or 30
// trace entries, while an explicit 0 is passed on as 0.
constexpr std::uint64_t kDefaultLogLimit = 200;
constexpr std::uint64_t kDefaultTraceLimit = 30;

// A JSON array of records whose objects keep their keys in byte order.
template <class T>
util::Json sorted_list(const T& items) {
  util::Json out = util::Json::array();
  for (const auto& item : items) out.push_back(record_kit::write_record(item));
  return out;
}

}  // namespace

CommandResult get_unified_logs_cmd(DesktopState& state, GetUnifiedLogsCmdArgs args) {
  // An absent level becomes "all", but source and query are passed on as optionals, so the query
  // itself sees whether they were sent.
  auto entries = mcp_log::query_mcp_logs(state.home, args.limit.value_or(kDefaultLogLimit),
                                         args.level.value_or("all"), args.source, args.query);
  if (!entries) return fail(entries.error());
  json::Value out = json::Value::array();
  for (const auto& entry : *entries) out.push_back(mcp_log::mcp_log_entry_to_json(entry));
  return out;
}

CommandResult clear_unified_logs_cmd(DesktopState& state) {
  if (auto cleared = mcp_log::clear_mcp_logs(state.home); !cleared) {
    return fail(cleared.error());
  }
  return json::Value(true);
}

// Built as one value tree: every object in it, nested ones included, writes its keys in byte
// order.
CommandResult get_live_trace_snapshot(DesktopState& state, GetLiveTraceSnapshotArgs args) {
  auto logs = mcp_log::read_mcp_logs(state.home, args.limit.value_or(kDefaultTraceLimit), "all");
  if (!logs) return fail(logs.error());
  // Read before the telemetry lock is taken, so the preferences are never read while that mutex is
  // held.
  const std::uint64_t pulse_ms = state.ui_prefs->read().active_pulse_ms;
  telemetry::TelemetrySnapshot snapshot;
  {
    auto& shared = *state.core->telemetry_bridge;
    // The lock covers only the building of the snapshot. The snapshot is declared outside this
    // block so that the JSON below can be written after the mutex is released, without holding up
    // other users of the bridge.
    std::lock_guard lock(shared.mutex);
    snapshot =
        telemetry::build_telemetry_snapshot(shared.bridge, util::unix_millis_now(), pulse_ms);
  }
  util::Json trace = util::Json::object();
  trace["model"] = record_kit::write_record(models::active_model_status());
  trace["logs"] = sorted_list(*logs);
  trace["recent_activity"] = sorted_list(snapshot.recent_activity);
  trace["total_tokens_saved"] = snapshot.total_tokens_saved;
  return json::Value(trace);
}

constinit const CommandRoute route::clear_unified_logs_cmd =
    without_args<commands::clear_unified_logs_cmd>;
constinit const CommandRoute route::get_live_trace_snapshot =
    with_args<GetLiveTraceSnapshotArgs, commands::get_live_trace_snapshot>;
constinit const CommandRoute route::get_unified_logs_cmd =
    with_args<GetUnifiedLogsCmdArgs, commands::get_unified_logs_cmd>;

}  // namespace zorv::desktop::commands
