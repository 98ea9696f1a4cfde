#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zorv::record_kit {

// Schemas and records are built as Json (zorv::Json): objects keep their members in ascending
// byte order of the key, as every schema and tool result is written.

enum class SchemaDirection : std::uint8_t { input, output };

class SchemaBuildContext;

// How one type appears in schemas: inline types are built in place, the others become a
// definition referenced by name.
struct SchemaTypeInfo {
  std::string id;
  std::string name;
  bool inline_type = false;
  std::function<Json(SchemaBuildContext&)> builder;
};

// The state of the generator while one root schema is built.
class SchemaBuildContext {
 public:
  SchemaBuildContext(std::string definitions_path, SchemaDirection direction)
      : definitions_path_(std::move(definitions_path)), direction_(direction) {}

  [[nodiscard]] SchemaDirection direction() const { return direction_; }
  [[nodiscard]] const std::string& definitions_path() const { return definitions_path_; }

  // The fragment for a value of the type; own types become definitions on first use.
  Json type_subschema(const SchemaTypeInfo& type);

  void push_root(std::string type_id) { roots_.emplace_back(std::move(type_id), direction_); }
  void pop_root() { roots_.pop_back(); }
  [[nodiscard]] Json take_definitions() { return std::exchange(definitions_, Json::object()); }

 private:
  using TypeKey = std::pair<std::string, SchemaDirection>;

  std::string definitions_path_;
  SchemaDirection direction_;
  Json definitions_ = Json::object();
  std::map<TypeKey, std::string> assigned_;
  std::set<std::string> names_in_use_;
  std::vector<TypeKey> roots_;
};

// Rewrites a type's fragment into the fragment of the optional type.
Json make_nullable(Json schema);
void add_schema_property(Json& schema, std::string_view key, bool optional, Json fragment);
void add_schema_annotation(Json& schema, std::string_view key, std::string_view text);
void set_schema_keyword(Json& schema, std::string_view key, Json value);
std::string escape_ref_name(std::string_view name);

// The fixed settings of the tool schemas.
inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";
inline constexpr std::string_view kToolDefinitionsPath = "/$defs";

// Builds the root schema of a type: its own schema as an object, "title" when it has none,
// "$schema" and the collected definitions.
Json build_root_schema(const SchemaTypeInfo& type, SchemaDirection direction,
                       std::string_view dialect = kDraft202012,
                       std::string_view definitions_path = kToolDefinitionsPath);

// A root as announced in a tool listing: without "title" and "description".
Json announced_schema(Json root);
// The check on an announced input schema: empty when its root type is "object".
std::string check_input_root(const Json& root);

// {"type":"object","properties":{}}, shared by the tools without parameters.
const Json& empty_input_schema();

}  // namespace zorv::record_kit

#include <expected>
#include <memory>

namespace zorv::record_kit {

// Announced tool schemas, built once per type for the process and shared read-only.
std::expected<std::shared_ptr<const Json>, std::string> announced_input_schema(
    const SchemaTypeInfo& type);
std::shared_ptr<const Json> announced_output_schema(const SchemaTypeInfo& type);
// The output schema of tools that answer a free JSON value; those values are objects.
std::shared_ptr<const Json> free_json_output_schema();

}  // namespace zorv::record_kit
