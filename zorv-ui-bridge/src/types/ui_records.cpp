#include "types/ui_records.hpp"

namespace zorv::ui_bridge {

std::string error_text(const CoreError& error) {
  return error.text().empty() ? error.message() : error.text();
}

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

json::Value to_json(const UiRect& r) {
  return record_kit::write_record_ordered(r);
}
json::Value to_json(const UiSelectOption& o) {
  return record_kit::write_record_ordered(o);
}
json::Value to_json(const UiElementRef& e) {
  return record_kit::write_record_ordered(e);
}
json::Value to_json(const UiWindowState& w) {
  return record_kit::write_record_ordered(w);
}
json::Value to_json(const UiStateSnapshot& s) {
  return record_kit::write_record_ordered(s);
}
json::Value to_json(const UiResponse& r) {
  return record_kit::write_record_ordered(r);
}
json::Value to_json(const UiBridgeHealth& h) {
  return record_kit::write_record_ordered(h);
}

std::string write_response(const UiResponse& r) {
  return json::write_compact(to_json(r));
}

Result<UiWindowState> decode_window_state(const json::Value& value) {
  return decode_bridge_record<UiWindowState>(value);
}

Result<UiStateSnapshot> decode_state_snapshot(const json::Value& value) {
  return decode_bridge_record<UiStateSnapshot>(value);
}

Result<UiResponse> decode_response(const json::Value& value) {
  return decode_bridge_record<UiResponse>(value);
}

Result<UiResponse> read_response(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return decode_response(*parsed);
}

}  // namespace zorv::ui_bridge
