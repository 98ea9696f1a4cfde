#include "telemetry/telemetry_event.hpp"

#include <tuple>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "core/isolation_marker.hpp"
#include "platform/confined_file.hpp"
#include "platform/log_rotation.hpp"
#include "record_kit/record.hpp"
#include "redact/sanitize.hpp"
#include "storage/db_router.hpp"
#include "telemetry/broadcast.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zorv::telemetry {
namespace {
std::string new_event_id() {
  return util::new_uuid_string();
}
}  // namespace
}  // namespace zorv::telemetry

namespace zorv::record_kit {

// The line's keys in field order. An absent event_id gets a fresh one; the five labels may be
// absent or null.
ZORV_RECORD(telemetry::TelemetryEvent, "TelemetryEvent",
            generated("event_id", &R::event_id, &telemetry::new_event_id),
            required("timestamp", &R::timestamp), required("event_type", &R::event_type),
            required("agent_id", &R::agent_id), nullable("project_id", &R::project_id),
            nullable("branch", &R::branch), nullable("transport", &R::transport),
            nullable("chat_title", &R::chat_title), nullable("query_preview", &R::query_preview),
            required("duration_ms", &R::duration_ms), required("tokens_in", &R::tokens_in),
            required("tokens_out", &R::tokens_out), required("tokens_saved", &R::tokens_saved),
            required("status", &R::status), required("detail", &R::detail));

}  // namespace zorv::record_kit

namespace zorv::telemetry {

namespace fs = std::filesystem;

namespace {

void redact_optional_label(std::optional<std::string>& text) {
  if (text) *text = redact::redact_label_text(*text);
}

void redact_optional_free_text(std::optional<std::string>& text) {
  if (text) *text = redact::redact_free_text(*text);
}

}  // namespace

TelemetryEvent new_telemetry_event(std::string event_type, std::string agent_id,
                                   std::string status) {
  TelemetryEvent e;
  e.event_id = util::new_uuid_string();
  e.timestamp = util::now_rfc3339();
  e.event_type = std::move(event_type);
  e.agent_id = std::move(agent_id);
  e.status = std::move(status);
  return e;
}

void normalize_telemetry_event(TelemetryEvent& e) {
  if (util::is_blank(e.event_id)) {
    e.event_id = util::new_uuid_string();
  } else {
    e.event_id = redact::redact_label_text(e.event_id);
  }
  e.event_type = redact::redact_label_text(e.event_type);
  e.agent_id = redact::redact_label_text(e.agent_id);
  e.status = redact::redact_label_text(e.status);
  redact_optional_label(e.project_id);
  redact_optional_label(e.branch);
  redact_optional_label(e.transport);
  redact_optional_free_text(e.chat_title);
  redact_optional_free_text(e.query_preview);
  redact::redact_json_value(e.detail);
}

Result<TelemetryLogPath> telemetry_log_path(const core::HomeLayout& home,
                                            const std::optional<fs::path>& project_root) {
  // The same rule the storage router uses, so events never go where the data does not.
  // The project's own log is at its root, whichever folder of it was named.
  if (const auto marked =
          project_root ? core::isolated_project_root(*project_root) : std::nullopt) {
    auto path = core::resolve_contained_path(*marked, fs::path(".zorv") / "telemetry.jsonl");
    if (!path) return fail(path.error());
    return TelemetryLogPath{std::move(*path), true, *marked};
  }
  if (auto ok = util::create_dirs(home.root()); !ok) return fail(ok.error());
  return TelemetryLogPath{home.home_telemetry_path(), false, {}};
}

Result<std::string> encode_telemetry_event(const TelemetryEvent& e) {
  try {
    // Text that is not UTF-8 is written as U+FFFD rather than refused.
    return json::dump_compact(record_kit::write_record_ordered(e),
                              OrderedJson::error_handler_t::replace);
  } catch (const OrderedJson::exception& ex) {
    return fail(CoreError::json(ex.what()));
  }
}

Result<TelemetryEvent> parse_telemetry_event(std::string_view line) {
  auto value = json::parse_sorted(line, json::DuplicateKeys::Reject);
  if (!value) return fail(value.error());
  return record_kit::decode_value<TelemetryEvent>(*value);
}

fs::path rotated_log_path(const fs::path& log) {
  fs::path out = log;
  out += kRotatedLogSuffix;
  return out;
}

Status record_telemetry_event(const core::HomeLayout& home,
                              const std::optional<fs::path>& project_root, TelemetryEvent event) {
  normalize_telemetry_event(event);
  // The same rule the storage router uses, so events never go where the data does not.
  const auto marked = project_root ? core::isolated_project_root(*project_root) : std::nullopt;
  auto text = encode_telemetry_event(event);
  if (!text) return fail(text.error());
  text->push_back('\n');
  if (marked) {
    // The line goes through the project's `.zorv` held open, reached without following a
    // link and still holding the marker that made the project isolated, so a folder swapped
    // for a link since the path was resolved cannot take the line out of the project.
    if (auto path = core::resolve_contained_path(*marked, fs::path(".zorv") / "telemetry.jsonl");
        !path) {
      return fail(path.error());
    }
    auto folder = platform::ConfinedFolder::open(*marked, core::kProjectFolder, false);
    if (!folder) return fail(folder.error());
    if (!util::path_exists_no_follow(folder->entry(core::kIsolationMarkerName))) {
      return fail(CoreError::config(fmt::format("'{}' no longer holds the isolation marker",
                                                error::lossy_path(folder->shown()))));
    }
    return folder->append("telemetry.jsonl", *text,
                          platform::AppendRotation{kTelemetryRotateBytes, kRotatedLogSuffix});
  }
  if (auto st =
          platform::append_to_held_log(home.home_telemetry_path(), *text,
                                       {kTelemetryRotateBytes, kRotatedLogSuffix}, home.root());
      !st) {
    return st;
  }
  // Published only once the home log holds it; isolated projects never leave their folder.
  telemetry_broadcast().publish(event);
  return {};
}

}  // namespace zorv::telemetry
