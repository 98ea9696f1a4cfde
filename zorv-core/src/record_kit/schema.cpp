#include "record_kit/schema.hpp"

#include <fmt/format.h>

namespace zorv::record_kit {

namespace {

bool admits_null(const Json& schema) {
  if (!schema.is_object()) return false;
  auto t = schema.find("type");
  if (t == schema.end()) return false;
  if (t->is_string()) return *t == "null";
  if (t->is_array()) {
    for (const auto& e : *t) {
      if (e == "null") return true;
    }
  }
  return false;
}

Json as_object(Json schema) {
  if (schema.is_boolean()) {
    return schema.get<bool>() ? Json::object() : Json{{"not", Json::object()}};
  }
  return schema;
}

std::string strip_path(std::string_view path) {
  if (path.starts_with('#')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// RFC 6901 reference tokens of a pointer such as "/$defs".
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer.starts_with('/')) pointer.remove_prefix(1);
  for (;;) {
    const auto slash = pointer.find('/');
    std::string token(pointer.substr(0, slash));
    std::string unescaped;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        unescaped += token[i];
      }
    }
    tokens.push_back(std::move(unescaped));
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
  return tokens;
}

}  // namespace

std::string escape_ref_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else if (c == 0x21 || c == 0x24 || (c >= 0x26 && c <= 0x2E) || (c >= 0x30 && c <= 0x3B) ||
               c == 0x3D || (c >= 0x3F && c <= 0x5A) || c == 0x5F || (c >= 0x61 && c <= 0x7A)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Json SchemaBuildContext::type_subschema(const SchemaTypeInfo& type) {
  if (type.inline_type) return type.builder(*this);
  TypeKey key{type.id, direction_};
  if (!roots_.empty() && roots_.back() == key) return Json{{"$ref", "#"}};
  std::string name;
  if (auto it = assigned_.find(key); it != assigned_.end()) {
    name = it->second;
  } else {
    name = type.name;
    for (int suffix = 2; names_in_use_.contains(name); ++suffix) {
      name = type.name + std::to_string(suffix);
    }
    names_in_use_.insert(name);
    assigned_.emplace(key, name);
  }
  const std::string ref = "#" + strip_path(definitions_path_) + "/" + escape_ref_name(name);
  if (!definitions_.contains(name)) {
    definitions_[name] = false;
    Json built = type.builder(*this);
    definitions_[name] = std::move(built);
  }
  return Json{{"$ref", ref}};
}

Json make_nullable(Json s) {
  if (s.is_boolean()) return s.get<bool>() ? s : Json{{"type", "null"}};
  if (!s.is_object()) return s;
  if (s.size() == 1 && s.contains("anyOf") && s["anyOf"].is_array()) {
    for (const auto& branch : s["anyOf"]) {
      if (admits_null(branch)) return s;
    }
  }
  for (const char* k : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (s.contains(k)) return Json{{"anyOf", Json::array({s, Json{{"type", "null"}}})}};
  }
  if (auto t = s.find("type"); t != s.end()) {
    if (t->is_string() && *t != "null") {
      *t = Json::array({*t, "null"});
    } else if (t->is_array() && !admits_null(s)) {
      t->push_back("null");
    }
  }
  if (auto c = s.find("const"); c != s.end()) {
    Json value = *c;
    s.erase("const");
    if (!value.is_null()) s["enum"] = Json::array({value, nullptr});
  } else if (auto e = s.find("enum"); e != s.end() && e->is_array()) {
    bool has_null = false;
    for (const auto& v : *e) has_null = has_null || v.is_null();
    if (!has_null) e->push_back(nullptr);
  }
  return s;
}

void add_schema_property(Json& schema, std::string_view key, bool optional, Json fragment) {
  schema["properties"][std::string(key)] = std::move(fragment);
  if (!optional) schema["required"].push_back(std::string(key));
}

void add_schema_annotation(Json& schema, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  schema = as_object(std::move(schema));
  schema[std::string(key)] = std::string(text);
}

void set_schema_keyword(Json& schema, std::string_view key, Json value) {
  schema = as_object(std::move(schema));
  schema[std::string(key)] = std::move(value);
}

Json build_root_schema(const SchemaTypeInfo& type, SchemaDirection direction,
                       std::string_view dialect, std::string_view definitions_path) {
  SchemaBuildContext context{std::string(definitions_path), direction};
  context.push_root(type.id);
  Json root = as_object(type.builder(context));
  context.pop_root();
  if (!root.contains("title")) root["title"] = type.name;
  root["$schema"] = std::string(dialect);
  Json definitions = context.take_definitions();
  if (!definitions.empty()) {
    Json* at = &root;
    bool ok = true;
    for (const auto& token : pointer_tokens(strip_path(definitions_path))) {
      if (!at->is_object()) {
        ok = false;
        break;
      }
      at = &(*at)[token];
      if (at->is_null()) *at = Json::object();
    }
    if (ok && at->is_object()) {
      for (auto& [name, def] : definitions.items()) (*at)[name] = def;
    }
  }
  return root;
}

Json announced_schema(Json root) {
  root.erase("title");
  root.erase("description");
  return root;
}

std::string check_input_root(const Json& root) {
  auto t = root.find("type");
  if (t == root.end()) {
    return "Schema is missing 'type' field. MCP specification requires inputSchema to have root "
           "type 'object'.";
  }
  if (t->is_string()) {
    if (*t == "object") return {};
    return fmt::format(
        "MCP specification requires tool inputSchema to have root type 'object', but found '{}'.",
        t->get<std::string>());
  }
  return fmt::format("Schema 'type' field has unexpected format: {}. Expected \"object\".",
                     t->dump());
}

const Json& empty_input_schema() {
  static const Json kEmpty = Json{{"properties", Json::object()}, {"type", "object"}};
  return kEmpty;
}

}  // namespace zorv::record_kit

#include <mutex>

namespace zorv::record_kit {

namespace {

struct SchemaCache {
  // Guards both maps; tool listings on any thread take it.
  std::mutex mutex;
  std::map<std::string, std::expected<std::shared_ptr<const Json>, std::string>> input;
  std::map<std::string, std::shared_ptr<const Json>> output;
};

SchemaCache& schema_cache() {
  static SchemaCache cache;
  return cache;
}

// The entry of a type, built outside the lock on first use; when two threads build it at once,
// the first one stored is kept and answered to both.
template <class Entry, class Build>
Entry cached(std::map<std::string, Entry>& entries, const std::string& type_id, Build build) {
  auto& cache = schema_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = entries.find(type_id); it != entries.end()) return it->second;
  }
  Entry entry = build();
  std::lock_guard lock(cache.mutex);
  return entries.emplace(type_id, std::move(entry)).first->second;
}

}  // namespace

std::expected<std::shared_ptr<const Json>, std::string> announced_input_schema(
    const SchemaTypeInfo& type) {
  using Entry = std::expected<std::shared_ptr<const Json>, std::string>;
  return cached(schema_cache().input, type.id, [&]() -> Entry {
    Json root = build_root_schema(type, SchemaDirection::input);
    if (auto error = check_input_root(root); !error.empty())
      return std::unexpected(std::move(error));
    return std::make_shared<const Json>(announced_schema(std::move(root)));
  });
}

std::shared_ptr<const Json> announced_output_schema(const SchemaTypeInfo& type) {
  return cached(schema_cache().output, type.id, [&] {
    return std::make_shared<const Json>(
        announced_schema(build_root_schema(type, SchemaDirection::output)));
  });
}

std::shared_ptr<const Json> free_json_output_schema() {
  static const auto kSchema = std::make_shared<const Json>(
      Json{{"$schema", std::string(kDraft202012)}, {"type", "object"}});
  return kSchema;
}

}  // namespace zorv::record_kit
