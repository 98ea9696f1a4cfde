#pragma once

// Output schemas of the bridge records, generated from the same field lists the records have:
// draft 2020-12, nested records by reference under "$defs", optional values nullable, every
// property required except `options` of UiElementRef. Objects are written with sorted keys.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zorv::ui_bridge {

namespace schema {
json::Value string();
json::Value boolean();
json::Value number_double();
json::Value uint16();
json::Value uint32();
json::Value uint64();
json::Value usize();
json::Value array(json::Value items);
json::Value any();  // the schema `true`
// A "null" type beside the type, or an anyOf with the null schema around a reference.
json::Value nullable(json::Value s);
json::Value with_default(json::Value s, json::Value value);
struct Property {
  std::string name;
  json::Value schema;
  bool required = true;
};
json::Value object(std::vector<Property> properties);
}  // namespace schema

// Collects the definitions of the records a root refers to, each once.
class SchemaGenerator {
 public:
  // {"$ref": "#/$defs/<name>"}, generating the definition the first time.
  json::Value ref(std::string_view name, const std::function<json::Value(SchemaGenerator&)>& make);
  // The published root: `$schema`, `$defs` when any definition was collected, the record's keys.
  json::Value root(json::Value record_schema) const;

 private:
  json::Value defs_ = json::Value::object();
};

json::Value ui_rect_json_schema(SchemaGenerator& gen);
json::Value ui_select_option_json_schema(SchemaGenerator& gen);
json::Value ui_element_ref_json_schema(SchemaGenerator& gen);
json::Value ui_window_state_json_schema(SchemaGenerator& gen);
json::Value ui_state_snapshot_json_schema(SchemaGenerator& gen);
json::Value ui_response_json_schema(SchemaGenerator& gen);
json::Value ui_bridge_health_json_schema(SchemaGenerator& gen);

// References to the shared definitions.
json::Value ui_window_state_ref(SchemaGenerator& gen);
json::Value ui_state_snapshot_ref(SchemaGenerator& gen);
json::Value ui_bridge_health_ref(SchemaGenerator& gen);

// The root output schema of the eight ui_* tools.
json::Value ui_response_root_schema();

}  // namespace zorv::ui_bridge
