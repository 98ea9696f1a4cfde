#include "telemetry/telemetry_event.hpp"

#include <array>

#include "core/contained_path.hpp"
#include "federation/redact/sanitize.hpp"
#include "platform/log_rotation.hpp"
#include "storage/db_router.hpp"
#include "telemetry/broadcast.hpp"
#include "telemetry/json_record.hpp"
#include "telemetry/text.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zorv::telemetry {

namespace fs = std::filesystem;
namespace jr = json_record;

namespace {

constexpr std::array<std::string_view, 15> kFields = {
    "event_id",  "timestamp",  "event_type",   "agent_id",      "project_id",
    "branch",    "transport",  "chat_title",   "query_preview", "duration_ms",
    "tokens_in", "tokens_out", "tokens_saved", "status",        "detail"};
constexpr std::string_view kArrayExpectation = "struct TelemetryEvent with 15 elements";

void redact_optional_label(std::optional<std::string>& text) {
  if (text) *text = redact_label_text(*text);
}

void redact_optional_free_text(std::optional<std::string>& text) {
  if (text) *text = redact_free_text(*text);
}

// Assigns field `index` from `value`.
Status set_field(TelemetryEvent& e, std::size_t index, const nlohmann::json& value) {
  const std::string_view name = kFields[index];
  auto set_text = [&](std::string& out) -> Status {
    auto v = jr::get_string(value, name);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  auto set_opt = [&](std::optional<std::string>& out) -> Status {
    auto v = jr::get_optional_string(value, name);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  auto set_u64 = [&](std::uint64_t& out) -> Status {
    auto v = jr::get_u64(value, name);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  switch (index) {
    case 0:
      return set_text(e.event_id);
    case 1:
      return set_text(e.timestamp);
    case 2:
      return set_text(e.event_type);
    case 3:
      return set_text(e.agent_id);
    case 4:
      return set_opt(e.project_id);
    case 5:
      return set_opt(e.branch);
    case 6:
      return set_opt(e.transport);
    case 7:
      return set_opt(e.chat_title);
    case 8:
      return set_opt(e.query_preview);
    case 9:
      return set_u64(e.duration_ms);
    case 10:
      return set_u64(e.tokens_in);
    case 11:
      return set_u64(e.tokens_out);
    case 12:
      return set_u64(e.tokens_saved);
    case 13:
      return set_text(e.status);
    default:
      e.detail = value;
      return {};
  }
}

bool is_optional_field(std::size_t index) {
  return index >= 4 && index <= 8;
}

Result<TelemetryEvent> from_object(const nlohmann::json& obj) {
  TelemetryEvent e;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto it = obj.find(kFields[i]);
    if (it == obj.end()) {
      if (i == 0) {
        e.event_id = util::new_uuid_string();
        continue;
      }
      if (is_optional_field(i)) continue;
      return fail(json::missing_field(kFields[i]));
    }
    if (auto st = set_field(e, i, *it); !st) return fail(st.error());
  }
  return e;
}

Result<TelemetryEvent> from_array(const nlohmann::json& arr) {
  if (arr.size() > kFields.size()) {
    return fail(jr::invalid_length(arr.size(), "fewer elements in array"));
  }
  TelemetryEvent e;
  if (arr.empty()) {
    e.event_id = util::new_uuid_string();
    return fail(jr::invalid_length(1, kArrayExpectation));
  }
  if (arr.size() < kFields.size()) return fail(jr::invalid_length(arr.size(), kArrayExpectation));
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (auto st = set_field(e, i, arr[i]); !st) return fail(st.error());
  }
  return e;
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
  if (is_blank(e.event_id)) {
    e.event_id = util::new_uuid_string();
  } else {
    e.event_id = redact_label_text(e.event_id);
  }
  e.event_type = redact_label_text(e.event_type);
  e.agent_id = redact_label_text(e.agent_id);
  e.status = redact_label_text(e.status);
  redact_optional_label(e.project_id);
  redact_optional_label(e.branch);
  redact_optional_label(e.transport);
  redact_optional_free_text(e.chat_title);
  redact_optional_free_text(e.query_preview);
  federation::redact_json_value(e.detail);
}

Result<TelemetryLogPath> telemetry_log_path(const HomeLayout& home,
                                            const std::optional<fs::path>& project_root) {
  // The same rule the storage router uses, so events never go where the data does not.
  if (project_root && storage::is_isolated_project(*project_root)) {
    auto path = resolve_contained_path(*project_root, fs::path(".zorv") / "telemetry.jsonl");
    if (!path) return fail(path.error());
    return TelemetryLogPath{std::move(*path), true};
  }
  if (auto ok = util::create_dirs(home.root()); !ok) return fail(ok.error());
  return TelemetryLogPath{home.home_telemetry_path(), false};
}

Result<std::string> encode_telemetry_event(const TelemetryEvent& e) {
  std::string out;
  out.reserve(128);
  out += "{\"event_id\":" + jr::quote(e.event_id);
  out += ",\"timestamp\":" + jr::quote(e.timestamp);
  out += ",\"event_type\":" + jr::quote(e.event_type);
  out += ",\"agent_id\":" + jr::quote(e.agent_id);
  out += ",\"project_id\":" + jr::quote_optional(e.project_id);
  out += ",\"branch\":" + jr::quote_optional(e.branch);
  out += ",\"transport\":" + jr::quote_optional(e.transport);
  out += ",\"chat_title\":" + jr::quote_optional(e.chat_title);
  out += ",\"query_preview\":" + jr::quote_optional(e.query_preview);
  out += ",\"duration_ms\":" + std::to_string(e.duration_ms);
  out += ",\"tokens_in\":" + std::to_string(e.tokens_in);
  out += ",\"tokens_out\":" + std::to_string(e.tokens_out);
  out += ",\"tokens_saved\":" + std::to_string(e.tokens_saved);
  out += ",\"status\":" + jr::quote(e.status);
  try {
    out += ",\"detail\":" + jr::dump(e.detail);
  } catch (const nlohmann::json::exception& ex) {
    return fail(CoreError::json(ex.what()));
  }
  out += '}';
  return out;
}

Result<TelemetryEvent> parse_telemetry_event(std::string_view line) {
  auto value = jr::parse(line, kFields);
  if (!value) return fail(value.error());
  if (value->is_object()) return from_object(*value);
  if (value->is_array()) return from_array(*value);
  return fail(CoreError::json("invalid type: expected struct TelemetryEvent"));
}

fs::path rotated_log_path(const fs::path& log) {
  fs::path out = log;
  out += kRotatedLogSuffix;
  return out;
}

Status record_telemetry_event(const HomeLayout& home, const std::optional<fs::path>& project_root,
                              TelemetryEvent event) {
  normalize_telemetry_event(event);
  auto target = telemetry_log_path(home, project_root);
  if (!target) return fail(target.error());
  // telemetry_log_path has already created the home directory.
  if (target->isolated) {
    if (auto ok = util::create_dirs(target->path.parent_path()); !ok) return ok;
  }
  auto text = encode_telemetry_event(event);
  if (!text) return fail(text.error());
  text->push_back('\n');
  // A rotation that fails leaves the longer log; the line is still written.
  (void)platform::rotate_file_at_size(target->path, rotated_log_path(target->path),
                                      kTelemetryRotateBytes);
  if (auto st = util::append_file(target->path, *text); !st) return st;
  // Published only once the home log holds it; isolated projects never leave their folder.
  if (!target->isolated) telemetry_broadcast().publish(event);
  return {};
}

}  // namespace zorv::telemetry
