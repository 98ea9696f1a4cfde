#include "types/ui_records.hpp"

#include <cmath>

#include "types/record_reader.hpp"

namespace zorv::ui_bridge {

namespace {

using json::Value;

Value opt(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}
template <class T>
Value opt_num(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}
Value number(double d) {
  return std::isfinite(d) ? Value(d) : Value(nullptr);
}

// A list of records, each by `decode_one`, whose type error names the sequence.
template <class T, class F>
Result<std::vector<T>> decode_list(const Value& v, F decode_one) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& item : v) {
    auto one = decode_one(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

constexpr FieldSpec kRectFields[] = {{"x", true}, {"y", true}, {"width", true}, {"height", true}};
constexpr FieldSpec kOptionFields[] = {{"value", true}, {"label", true}, {"selected", false}};
constexpr FieldSpec kElementFields[] = {
    {"id", true},       {"tag", true},    {"role", true}, {"label", true}, {"visible", true},
    {"disabled", true}, {"value", false}, {"tab", false}, {"rect", false}, {"options", false}};
constexpr FieldSpec kWindowFields[] = {{"visible", true},
                                       {"focused", true},
                                       {"minimized", true},
                                       {"background_throttling_disabled", true},
                                       {"webview_args_present", true}};
constexpr FieldSpec kSnapshotFields[] = {{"active_tab", true},
                                         {"theme", true},
                                         {"wizard_open", true},
                                         {"inspect_drawer_open", true},
                                         {"selected_satellite_id", false},
                                         {"window", true},
                                         {"target_count", true},
                                         {"targets_preview", false},
                                         {"timestamp_ms", true},
                                         {"overlay_last_action", false}};
constexpr FieldSpec kResponseFields[] = {{"request_id", true},
                                         {"ok", true},
                                         {"error_code", false},
                                         {"error_message", false},
                                         {"remediation_hint", false},
                                         {"latency_ms", false},
                                         {"state", false},
                                         {"targets", false},
                                         {"data", false}};

Result<UiRect> decode_rect(const Value& v) {
  auto f = read_record_fields(v, "UiRect", kRectFields);
  if (!f) return std::unexpected(f.error());
  UiRect r;
  ZORV_UI_TRY(take<double>((*f)[0], r.x));
  ZORV_UI_TRY(take<double>((*f)[1], r.y));
  ZORV_UI_TRY(take<double>((*f)[2], r.width));
  ZORV_UI_TRY(take<double>((*f)[3], r.height));
  ZORV_UI_TRY(check_required(*f, kRectFields));
  return r;
}

Result<UiSelectOption> decode_option(const Value& v) {
  auto f = read_record_fields(v, "UiSelectOption", kOptionFields);
  if (!f) return std::unexpected(f.error());
  UiSelectOption o;
  ZORV_UI_TRY(take<std::string>((*f)[0], o.value));
  ZORV_UI_TRY(take<std::string>((*f)[1], o.label));
  ZORV_UI_TRY(take<bool>((*f)[2], o.selected));
  ZORV_UI_TRY(check_required(*f, kOptionFields));
  return o;
}

Result<UiElementRef> decode_element(const Value& v) {
  auto f = read_record_fields(v, "UiElementRef", kElementFields);
  if (!f) return std::unexpected(f.error());
  UiElementRef e;
  ZORV_UI_TRY(take<std::string>((*f)[0], e.id));
  ZORV_UI_TRY(take<std::string>((*f)[1], e.tag));
  ZORV_UI_TRY(take<std::string>((*f)[2], e.role));
  ZORV_UI_TRY(take<std::string>((*f)[3], e.label));
  ZORV_UI_TRY(take<bool>((*f)[4], e.visible));
  ZORV_UI_TRY(take<bool>((*f)[5], e.disabled));
  ZORV_UI_TRY(take<std::optional<std::string>>((*f)[6], e.value));
  ZORV_UI_TRY(take<std::optional<std::string>>((*f)[7], e.tab));
  if (const Value* rect = (*f)[8]; rect != nullptr && !rect->is_null()) {
    auto r = decode_rect(*rect);
    if (!r) return std::unexpected(r.error());
    e.rect = *r;
  }
  if (const Value* options = (*f)[9]; options != nullptr && !options->is_null()) {
    auto list = decode_list<UiSelectOption>(*options, decode_option);
    if (!list) return std::unexpected(list.error());
    e.options = std::move(*list);
  }
  ZORV_UI_TRY(check_required(*f, kElementFields));
  return e;
}

}  // namespace

UiResponse UiResponse::error(std::string request_id, std::string error_code,
                             std::string error_message, std::optional<std::string> remediation_hint,
                             std::uint64_t latency_ms) {
  UiResponse r;
  r.request_id = std::move(request_id);
  r.ok = false;
  r.error_code = std::move(error_code);
  r.error_message = std::move(error_message);
  r.remediation_hint = std::move(remediation_hint);
  r.latency_ms = latency_ms;
  return r;
}

Value to_json(const UiRect& r) {
  Value out = Value::object();
  out["x"] = number(r.x);
  out["y"] = number(r.y);
  out["width"] = number(r.width);
  out["height"] = number(r.height);
  return out;
}

Value to_json(const UiSelectOption& o) {
  Value out = Value::object();
  out["value"] = o.value;
  out["label"] = o.label;
  out["selected"] = o.selected;
  return out;
}

Value to_json(const UiElementRef& e) {
  Value out = Value::object();
  out["id"] = e.id;
  out["tag"] = e.tag;
  out["role"] = e.role;
  out["label"] = e.label;
  out["visible"] = e.visible;
  out["disabled"] = e.disabled;
  out["value"] = opt(e.value);
  out["tab"] = opt(e.tab);
  out["rect"] = e.rect ? to_json(*e.rect) : Value(nullptr);
  if (e.options) {
    Value list = Value::array();
    for (const auto& o : *e.options) list.push_back(to_json(o));
    out["options"] = std::move(list);
  }
  return out;
}

Value to_json(const UiWindowState& w) {
  Value out = Value::object();
  out["visible"] = w.visible;
  out["focused"] = w.focused;
  out["minimized"] = w.minimized;
  out["background_throttling_disabled"] = w.background_throttling_disabled;
  out["webview_args_present"] = w.webview_args_present;
  return out;
}

Value to_json(const UiStateSnapshot& s) {
  Value out = Value::object();
  out["active_tab"] = s.active_tab;
  out["theme"] = s.theme;
  out["wizard_open"] = s.wizard_open;
  out["inspect_drawer_open"] = s.inspect_drawer_open;
  out["selected_satellite_id"] = opt(s.selected_satellite_id);
  out["window"] = to_json(s.window);
  out["target_count"] = s.target_count;
  out["targets_preview"] = s.targets_preview;
  out["timestamp_ms"] = s.timestamp_ms;
  out["overlay_last_action"] = opt(s.overlay_last_action);
  return out;
}

Value to_json(const UiResponse& r) {
  Value out = Value::object();
  out["request_id"] = r.request_id;
  out["ok"] = r.ok;
  out["error_code"] = opt(r.error_code);
  out["error_message"] = opt(r.error_message);
  out["remediation_hint"] = opt(r.remediation_hint);
  out["latency_ms"] = r.latency_ms;
  out["state"] = r.state ? to_json(*r.state) : Value(nullptr);
  if (r.targets) {
    Value list = Value::array();
    for (const auto& t : *r.targets) list.push_back(to_json(t));
    out["targets"] = std::move(list);
  } else {
    out["targets"] = nullptr;
  }
  out["data"] = r.data ? *r.data : Value(nullptr);
  return out;
}

Value to_json(const UiBridgeHealth& h) {
  Value out = Value::object();
  out["reachable"] = h.reachable;
  out["authenticated"] = h.authenticated;
  out["stale_session"] = h.stale_session;
  out["latency_ms"] = h.latency_ms;
  out["session_path"] = h.session_path;
  out["pid"] = opt_num(h.pid);
  out["port"] = opt_num(h.port);
  out["background_throttling"] = opt(h.background_throttling);
  out["additional_browser_args"] = opt(h.additional_browser_args);
  out["window"] = h.window ? to_json(*h.window) : Value(nullptr);
  out["error_code"] = opt(h.error_code);
  out["error_message"] = opt(h.error_message);
  out["remediation_hint"] = opt(h.remediation_hint);
  return out;
}

std::string write_response(const UiResponse& r) {
  // `data` is a free value: its objects go out with sorted keys.
  Value out = to_json(r);
  if (r.data) {
    auto sorted = json::parse(json::write(*r.data, {.sort_keys = true}));
    if (sorted) out["data"] = std::move(*sorted);
  }
  return json::write_compact(out);
}

Result<UiWindowState> decode_window_state(const Value& v) {
  auto f = read_record_fields(v, "UiWindowState", kWindowFields);
  if (!f) return std::unexpected(f.error());
  UiWindowState w;
  ZORV_UI_TRY(take<bool>((*f)[0], w.visible));
  ZORV_UI_TRY(take<bool>((*f)[1], w.focused));
  ZORV_UI_TRY(take<bool>((*f)[2], w.minimized));
  ZORV_UI_TRY(take<bool>((*f)[3], w.background_throttling_disabled));
  ZORV_UI_TRY(take<bool>((*f)[4], w.webview_args_present));
  ZORV_UI_TRY(check_required(*f, kWindowFields));
  return w;
}

Result<UiStateSnapshot> decode_state_snapshot(const Value& v) {
  auto f = read_record_fields(v, "UiStateSnapshot", kSnapshotFields);
  if (!f) return std::unexpected(f.error());
  UiStateSnapshot s;
  ZORV_UI_TRY(take<std::string>((*f)[0], s.active_tab));
  ZORV_UI_TRY(take<std::string>((*f)[1], s.theme));
  ZORV_UI_TRY(take<bool>((*f)[2], s.wizard_open));
  ZORV_UI_TRY(take<bool>((*f)[3], s.inspect_drawer_open));
  ZORV_UI_TRY(take<std::optional<std::string>>((*f)[4], s.selected_satellite_id));
  if (const Value* w = (*f)[5]; w != nullptr) {
    auto window = decode_window_state(*w);
    if (!window) return std::unexpected(window.error());
    s.window = *window;
  }
  ZORV_UI_TRY(take<json::Usize>((*f)[6], s.target_count));
  ZORV_UI_TRY(take<std::vector<std::string>>((*f)[7], s.targets_preview));
  ZORV_UI_TRY(take<std::uint64_t>((*f)[8], s.timestamp_ms));
  ZORV_UI_TRY(take<std::optional<std::string>>((*f)[9], s.overlay_last_action));
  ZORV_UI_TRY(check_required(*f, kSnapshotFields));
  return s;
}

Result<UiResponse> decode_response(const Value& v) {
  auto f = read_record_fields(v, "UiResponse", kResponseFields);
  if (!f) return std::unexpected(f.error());
  UiResponse r;
  ZORV_UI_TRY(take<std::string>((*f)[0], r.request_id));
  ZORV_UI_TRY(take<bool>((*f)[1], r.ok));
  ZORV_UI_TRY(take<std::optional<std::string>>((*f)[2], r.error_code));
  ZORV_UI_TRY(take<std::optional<std::string>>((*f)[3], r.error_message));
  ZORV_UI_TRY(take<std::optional<std::string>>((*f)[4], r.remediation_hint));
  ZORV_UI_TRY(take<std::uint64_t>((*f)[5], r.latency_ms));
  if (const Value* state = (*f)[6]; state != nullptr && !state->is_null()) {
    auto s = decode_state_snapshot(*state);
    if (!s) return std::unexpected(s.error());
    r.state = std::move(*s);
  }
  if (const Value* targets = (*f)[7]; targets != nullptr && !targets->is_null()) {
    auto list = decode_list<UiElementRef>(*targets, decode_element);
    if (!list) return std::unexpected(list.error());
    r.targets = std::move(*list);
  }
  if (const Value* data = (*f)[8]; data != nullptr && !data->is_null()) r.data = *data;
  ZORV_UI_TRY(check_required(*f, kResponseFields));
  return r;
}

Result<UiResponse> read_response(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return decode_response(*parsed);
}

}  // namespace zorv::ui_bridge
