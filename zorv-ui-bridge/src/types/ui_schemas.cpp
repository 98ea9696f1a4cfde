#include "types/ui_schemas.hpp"

#include <fmt/format.h>

namespace zorv::ui_bridge {

using json::Value;

namespace schema {

namespace {
Value typed(std::string_view type) {
  Value v = Value::object();
  v["type"] = std::string(type);
  return v;
}
Value integer(std::string_view format, bool with_max = false) {
  Value v = Value::object();
  v["format"] = std::string(format);
  v["minimum"] = 0;
  if (with_max) v["maximum"] = 65535;
  v["type"] = "integer";
  return v;
}
}  // namespace

Value string() {
  return typed("string");
}
Value boolean() {
  return typed("boolean");
}
Value number_double() {
  Value v = typed("number");
  v["format"] = "double";
  return v;
}
Value uint16() {
  return integer("uint16", true);
}
Value uint32() {
  return integer("uint32");
}
Value uint64() {
  return integer("uint64");
}
Value usize() {
  return integer("uint");
}
Value array(Value items) {
  Value v = typed("array");
  v["items"] = std::move(items);
  return v;
}
Value any() {
  return Value(true);
}

Value nullable(Value s) {
  if (s.is_boolean()) return s;
  for (const char* k : {"$ref", "anyOf", "allOf", "oneOf", "if"}) {
    if (s.contains(k)) {
      Value out = Value::object();
      out["anyOf"] = Value::array({std::move(s), typed("null")});
      return out;
    }
  }
  if (s["type"].is_string()) {
    s["type"] = Value::array({s["type"], "null"});
  } else if (s["type"].is_array()) {
    bool has_null = false;
    for (const auto& t : s["type"]) has_null = has_null || t == "null";
    if (!has_null) s["type"].push_back("null");
  }
  return s;
}

Value with_default(Value s, Value value) {
  if (s.is_boolean()) s = Value::object();
  s["default"] = std::move(value);
  return s;
}

Value object(std::vector<Property> properties) {
  Value out = Value::object();
  out["type"] = "object";
  Value props = Value::object();
  Value required = Value::array();
  for (auto& p : properties) {
    if (p.required) required.push_back(p.name);
    props[p.name] = std::move(p.schema);
  }
  out["properties"] = std::move(props);
  out["required"] = std::move(required);
  return out;
}

}  // namespace schema

Value SchemaGenerator::ref(std::string_view name,
                           const std::function<Value(SchemaGenerator&)>& make) {
  const std::string key(name);
  if (!defs_.contains(key)) {
    defs_[key] = Value::object();  // reserves the name while the definition is generated
    defs_[key] = make(*this);
  }
  Value out = Value::object();
  out["$ref"] = fmt::format("#/$defs/{}", name);
  return out;
}

Value SchemaGenerator::root(Value record_schema) const {
  Value out = Value::object();
  out["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  if (!defs_.empty()) out["$defs"] = defs_;
  for (auto& [k, v] : record_schema.items()) out[k] = v;
  return out;
}

using namespace schema;

Value ui_rect_json_schema(SchemaGenerator&) {
  return object({{"x", number_double()},
                 {"y", number_double()},
                 {"width", number_double()},
                 {"height", number_double()}});
}

Value ui_select_option_json_schema(SchemaGenerator&) {
  return object(
      {{"value", string()}, {"label", string()}, {"selected", with_default(boolean(), false)}});
}

Value ui_element_ref_json_schema(SchemaGenerator& gen) {
  return object({
      {"id", string()},
      {"tag", string()},
      {"role", string()},
      {"label", string()},
      {"visible", boolean()},
      {"disabled", boolean()},
      {"value", with_default(nullable(string()), nullptr)},
      {"tab", with_default(nullable(string()), nullptr)},
      {"rect", with_default(nullable(gen.ref("UiRect", ui_rect_json_schema)), nullptr)},
      {"options", nullable(array(gen.ref("UiSelectOption", ui_select_option_json_schema))), false},
  });
}

Value ui_window_state_json_schema(SchemaGenerator&) {
  return object({{"visible", boolean()},
                 {"focused", boolean()},
                 {"minimized", boolean()},
                 {"background_throttling_disabled", boolean()},
                 {"webview_args_present", boolean()}});
}

Value ui_window_state_ref(SchemaGenerator& gen) {
  return gen.ref("UiWindowState", ui_window_state_json_schema);
}
Value ui_state_snapshot_ref(SchemaGenerator& gen) {
  return gen.ref("UiStateSnapshot", ui_state_snapshot_json_schema);
}
Value ui_bridge_health_ref(SchemaGenerator& gen) {
  return gen.ref("UiBridgeHealth", ui_bridge_health_json_schema);
}

Value ui_state_snapshot_json_schema(SchemaGenerator& gen) {
  return object({
      {"active_tab", string()},
      {"theme", string()},
      {"wizard_open", boolean()},
      {"inspect_drawer_open", boolean()},
      {"selected_satellite_id", with_default(nullable(string()), nullptr)},
      {"window", ui_window_state_ref(gen)},
      {"target_count", usize()},
      {"targets_preview", with_default(array(string()), Value::array())},
      {"timestamp_ms", uint64()},
      {"overlay_last_action", with_default(nullable(string()), nullptr)},
  });
}

Value ui_response_json_schema(SchemaGenerator& gen) {
  return object({
      {"request_id", string()},
      {"ok", boolean()},
      {"error_code", with_default(nullable(string()), nullptr)},
      {"error_message", with_default(nullable(string()), nullptr)},
      {"remediation_hint", with_default(nullable(string()), nullptr)},
      {"latency_ms", with_default(uint64(), 0)},
      {"state", with_default(nullable(ui_state_snapshot_ref(gen)), nullptr)},
      {"targets",
       with_default(nullable(array(gen.ref("UiElementRef", ui_element_ref_json_schema))), nullptr)},
      {"data", with_default(any(), nullptr)},
  });
}

Value ui_bridge_health_json_schema(SchemaGenerator& gen) {
  return object({
      {"reachable", boolean()},
      {"authenticated", boolean()},
      {"stale_session", boolean()},
      {"latency_ms", uint64()},
      {"session_path", string()},
      {"pid", with_default(nullable(uint32()), nullptr)},
      {"port", with_default(nullable(uint16()), nullptr)},
      {"background_throttling", with_default(nullable(string()), nullptr)},
      {"additional_browser_args", with_default(nullable(string()), nullptr)},
      {"window", with_default(nullable(ui_window_state_ref(gen)), nullptr)},
      {"error_code", with_default(nullable(string()), nullptr)},
      {"error_message", with_default(nullable(string()), nullptr)},
      {"remediation_hint", with_default(nullable(string()), nullptr)},
  });
}

Value ui_response_root_schema() {
  SchemaGenerator gen;
  Value record = ui_response_json_schema(gen);
  return gen.root(std::move(record));
}

}  // namespace zorv::ui_bridge
