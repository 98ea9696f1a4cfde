#pragma once

// Output schemas of the bridge records, built by the record kit from their descriptions:
// draft 2020-12, nested records by reference under "$defs", optional values nullable, every
// property required except `options` of UiElementRef. Objects are written with sorted keys.
// The fragment helpers serve schemas of results that are not records of their own.

#include <string>
#include <string_view>
#include <vector>

#include "record_kit/schema.hpp"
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
  SchemaGenerator();

  // {"$ref": "#/$defs/<name>"} of a described record, generating its definition (and those of
  // the records it refers to) the first time.
  json::Value record_ref(const record_kit::SchemaTypeInfo& type);
  // The published root: `$schema`, `$defs` when any definition was collected, the record's keys.
  json::Value root(json::Value record_schema);

 private:
  record_kit::SchemaBuildContext records_;
};

// The announced output schema of a described record: `$schema`, `$defs`, no title.
json::Value record_root_schema(const record_kit::SchemaTypeInfo& type);

// References to the shared definitions.
json::Value ui_window_state_ref(SchemaGenerator& gen);
json::Value ui_state_snapshot_ref(SchemaGenerator& gen);
json::Value ui_bridge_health_ref(SchemaGenerator& gen);

// The root output schema of the eight ui_* tools.
json::Value ui_response_root_schema();

}  // namespace zorv::ui_bridge
