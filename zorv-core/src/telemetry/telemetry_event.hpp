#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::telemetry {

// One recorded action of an agent or of the program. Field order is the key order of the
// JSON line.
struct TelemetryEvent {
  std::string event_id;
  std::string timestamp;
  std::string event_type;
  std::string agent_id;
  std::optional<std::string> project_id;
  std::optional<std::string> branch;
  std::optional<std::string> transport;
  std::optional<std::string> chat_title;
  std::optional<std::string> query_preview;
  std::uint64_t duration_ms = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t tokens_saved = 0;
  std::string status;
  nlohmann::json detail = nlohmann::json::object();

  friend bool operator==(const TelemetryEvent&, const TelemetryEvent&) = default;
};

// A log that has reached this size is renamed to `<log>.1` (replacing the previous one) before
// the next line is appended, so a log and its predecessor hold at most about twice this.
inline constexpr std::uint64_t kTelemetryRotateBytes = 4u << 20;
inline constexpr std::string_view kRotatedLogSuffix = ".1";

// `<log>.1`, the log's previous file.
std::filesystem::path rotated_log_path(const std::filesystem::path& log);

struct TelemetryLogPath {
  std::filesystem::path path;
  bool isolated = false;
  // The isolated project's root, whose `.zorv` holds the log; empty for the home's.
  std::filesystem::path project_root;
};

// A fresh id, the current UTC time, the three texts as given, optional texts absent,
// counters 0 and an empty `detail` object.
TelemetryEvent new_telemetry_event(std::string event_type, std::string agent_id,
                                   std::string status);

// Redacts every text of the event in place; an empty or blank id gets a fresh one.
void normalize_telemetry_event(TelemetryEvent& event);

// The isolated project's own `.zorv/telemetry.jsonl` at its root (`core::isolated_project_root`,
// whichever folder of it is named), else the home `telemetry.jsonl` (the home directory is
// created first).
Result<TelemetryLogPath> telemetry_log_path(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& project_root);

// Normalises, appends one JSON line to the chosen log (rotating it first once it has reached
// kTelemetryRotateBytes) and, for the home log only, publishes the event to
// `subscribe_telemetry` receivers. Recorders ignore the result.
Status record_telemetry_event(const core::HomeLayout& home,
                              const std::optional<std::filesystem::path>& project_root,
                              TelemetryEvent event);

// Compact JSON text of the event, all fifteen keys in field order, no line feed.
Result<std::string> encode_telemetry_event(const TelemetryEvent& event);

// Decodes one log line: an object (unknown keys ignored) or an array of the fifteen values.
Result<TelemetryEvent> parse_telemetry_event(std::string_view line);

}  // namespace zorv::telemetry
