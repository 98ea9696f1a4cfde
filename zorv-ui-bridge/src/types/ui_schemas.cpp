#include "types/ui_schemas.hpp"

#include "types/ui_records.hpp"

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

SchemaGenerator::SchemaGenerator()
    : records_(std::string(record_kit::kToolDefinitionsPath), record_kit::SchemaDirection::output) {
}

Value SchemaGenerator::record_ref(const record_kit::SchemaTypeInfo& type) {
  return Value(records_.type_subschema(type));
}

Value SchemaGenerator::root(Value record_schema) {
  Value out = Value::object();
  out["$schema"] = std::string(record_kit::kDraft202012);
  Json defs = records_.take_definitions();
  if (!defs.empty()) out["$defs"] = Value(std::move(defs));
  for (auto& [k, v] : record_schema.items()) out[k] = v;
  return out;
}

Value record_root_schema(const record_kit::SchemaTypeInfo& type) {
  return Value(record_kit::announced_schema(
      record_kit::build_root_schema(type, record_kit::SchemaDirection::output)));
}

Value ui_window_state_ref(SchemaGenerator& gen) {
  return gen.record_ref(record_kit::ValueTraits<UiWindowState>::type_info());
}
Value ui_state_snapshot_ref(SchemaGenerator& gen) {
  return gen.record_ref(record_kit::ValueTraits<UiStateSnapshot>::type_info());
}
Value ui_bridge_health_ref(SchemaGenerator& gen) {
  return gen.record_ref(record_kit::ValueTraits<UiBridgeHealth>::type_info());
}

Value ui_response_root_schema() {
  return record_root_schema(record_kit::ValueTraits<UiResponse>::type_info());
}

}  // namespace zorv::ui_bridge
