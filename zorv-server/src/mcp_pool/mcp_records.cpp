/*
 * Converts server configurations, the servers file and discovered tools between JSON and their
 * record types, and builds the schemas of the configuration types. The transport is a tagged
 * union, so its decoder, writer and schema are written by hand here and plugged into the record
 * kit through ValueTraits, while the other records are described by their field lists. Decoding
 * reads the tag, then gives the whole value to that variant's decoder. Writing goes through one
 * to_json with a fixed key order, which the pool relies on when it compares configurations by
 * their text.
 */
#include "mcp_pool/mcp_records.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "util/files.hpp"

namespace zorv::mcp_pool {

namespace {

// Listed in the error for an unknown tag. The same spellings appear in decode, to_json, label()
// and the schema, and a new transport has to be added to each.
constexpr std::array<std::string_view, 2> kTransportTags = {"stdio", "streamable_http"};
// The members in which decode_mcp_servers_file accepts a repeated key; they must match the names
// of the map fields in the two transports.
constexpr std::array<std::string_view, 2> kMapKeys = {"env", "headers"};

// std::map iterates in key order, so the order in which a user wrote the variables does not change
// the written text or the fingerprint.
json::Value map_to_json(const std::map<std::string, std::string>& map) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// A value that is not a string stops the loop with `out` partly filled. That does no harm because
// the transport decoders fill a local variant that is dropped on failure.
record_kit::DecodeStatus decode_string_map(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return record_kit::invalid_type(v, "a map");
  out.clear();
  for (const auto& [k, value] : v.items()) {
    if (!value.is_string()) return record_kit::invalid_type(value, "a string");
    out[k] = value.get<std::string>();
  }
  return {};
}

record_kit::DecodeStatus decode_strings(const Json& v, std::vector<std::string>& out) {
  return record_kit::ValueTraits<std::vector<std::string>>::decode(v, out);
}

// The fields of the chosen variant, from an object (other members ignored) or from the
// elements after the tag.
record_kit::DecodeStatus decode_stdio(const Json& v, StdioTransport& out) {
  // The array form is the tag, the command, then optionally args and env: ["stdio", "run", ["-v"]]
  // gives the command "run", one argument and an empty env. Lengths in errors leave out the tag,
  // so an array of 6 is reported as 5.
  if (v.is_array()) {
    if (v.size() < 2) {
      return record_kit::invalid_length(
          v.size() - 1, "struct variant McpServerTransportConfig::Stdio with 3 elements");
    }
    if (v.size() > 4) return record_kit::invalid_length(v.size() - 1, "fewer elements in array");
    if (auto s = record_kit::ValueTraits<std::string>::decode(v[1], out.command); !s) return s;
    if (v.size() > 2) {
      if (auto s = decode_strings(v[2], out.args); !s) return s;
    }
    if (v.size() > 3) return decode_string_map(v[3], out.env);
    return {};
  }
  bool has_command = false;
  for (const auto& [k, value] : v.items()) {
    // Starts as success, so a key matched by no branch, "type" among them, is passed over.
    record_kit::DecodeStatus s;
    if (k == "command") {
      s = record_kit::ValueTraits<std::string>::decode(value, out.command);
      has_command = true;
    } else if (k == "args") {
      s = decode_strings(value, out.args);
    } else if (k == "env") {
      s = decode_string_map(value, out.env);
    }
    if (!s) return s;
  }
  // Tests whether the key was there, not whether it has text, so an empty command is not reported
  // as missing.
  if (!has_command) return record_kit::missing_field("command");
  return {};
}

// Follows the same rules as decode_stdio with one optional element: the array holds the tag, the
// url and perhaps the headers, so 2 or 3 elements.
record_kit::DecodeStatus decode_http(const Json& v, StreamableHttpTransport& out) {
  if (v.is_array()) {
    if (v.size() < 2) {
      return record_kit::invalid_length(
          v.size() - 1, "struct variant McpServerTransportConfig::StreamableHttp with 2 elements");
    }
    if (v.size() > 3) return record_kit::invalid_length(v.size() - 1, "fewer elements in array");
    if (auto s = record_kit::ValueTraits<std::string>::decode(v[1], out.url); !s) return s;
    if (v.size() > 2) return decode_string_map(v[2], out.headers);
    return {};
  }
  bool has_url = false;
  for (const auto& [k, value] : v.items()) {
    record_kit::DecodeStatus s;
    if (k == "url") {
      s = record_kit::ValueTraits<std::string>::decode(value, out.url);
      has_url = true;
    } else if (k == "headers") {
      s = decode_string_map(value, out.headers);
    }
    if (!s) return s;
  }
  if (!has_url) return record_kit::missing_field("url");
  return {};
}

Json string_schema() {
  return Json{{"type", "string"}};
}

// The fixed "type" value keeps the two variants apart under oneOf: an object with both a command
// and a url still matches only the one its tag names. Fields with a default are left out of
// "required", as the decoder does without them. Only the object form is described, though the
// decoder also takes arrays.
Json transport_variant_schema(bool stdio) {
  Json properties = Json::object();
  if (stdio) {
    properties["command"] = string_schema();
    properties["args"] =
        Json{{"default", Json::array()}, {"items", string_schema()}, {"type", "array"}};
    properties["env"] = Json{
        {"additionalProperties", string_schema()}, {"default", Json::object()}, {"type", "object"}};
    properties["type"] = Json{{"const", "stdio"}, {"type", "string"}};
    return Json{{"properties", properties},
                {"required", Json::array({"command", "type"})},
                {"type", "object"}};
  }
  properties["url"] = string_schema();
  properties["headers"] = Json{
      {"additionalProperties", string_schema()}, {"default", Json::object()}, {"type", "object"}};
  properties["type"] = Json{{"const", "streamable_http"}, {"type", "string"}};
  return Json{
      {"properties", properties}, {"required", Json::array({"url", "type"})}, {"type", "object"}};
}

// The parser returns json::Value while the record decoders take Json, so each parsed document
// passes through here first.
Json to_sorted(const json::Value& v) {
  return Json(v);
}

}  // namespace

// Empty args, env and headers are written too, so a configuration that leaves them out and one
// that gives them empty produce the same text.
json::Value to_json(const McpServerTransportConfig& transport) {
  json::Value out = json::Value::object();
  if (const auto* s = std::get_if<StdioTransport>(&transport.kind)) {
    out["type"] = "stdio";
    out["command"] = s->command;
    out["args"] = json::Value::array();
    for (const auto& a : s->args) out["args"].push_back(a);
    out["env"] = map_to_json(s->env);
  } else {
    // Relies on the variant having just two alternatives: with a third, std::get would throw here
    // for it.
    const auto& h = std::get<StreamableHttpTransport>(transport.kind);
    out["type"] = "streamable_http";
    out["url"] = h.url;
    out["headers"] = map_to_json(h.headers);
  }
  return out;
}

json::Value to_json(const McpServerConfig& config) {
  return record_kit::write_record_ordered(config);
}

json::Value to_json(const DiscoveredToolInfo& tool) {
  return record_kit::write_record_ordered(tool);
}

// This is the whole written configuration rather than a digest, env and header values included. A
// change to any field, such as one more argument, therefore makes get_or_connect open a new
// connection.
std::string config_fingerprint(const McpServerConfig& config) {
  return json::write_compact(to_json(config));
}

std::string tools_to_json_text(const std::vector<DiscoveredToolInfo>& tools) {
  json::Value out = json::Value::array();
  for (const auto& t : tools) out.push_back(to_json(t));
  return json::write_compact(out);
}

Result<std::vector<DiscoveredToolInfo>> tools_from_json_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  std::vector<DiscoveredToolInfo> tools;
  if (auto s =
          record_kit::ValueTraits<std::vector<DiscoveredToolInfo>>::decode(to_sorted(*doc), tools);
      !s) {
    return fail(CoreError::json(s.error()));
  }
  return tools;
}

Result<McpServersFile> decode_mcp_servers_file(std::string_view text) {
  // The reader underneath skips a byte-order mark; this file is plain JSON, which has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(CoreError::json(
        "parse error at line 1, column 1: expected value, found a byte-order mark"));
  }
  auto doc = json::parse_with_maps(text, kMapKeys);
  if (!doc) return fail(doc.error());
  McpServersFile file;
  if (auto s = record_kit::ValueTraits<McpServersFile>::decode(to_sorted(*doc), file); !s) {
    return fail(CoreError::json(s.error()));
  }
  return file;
}

Result<std::vector<McpServerConfig>> load_mcp_servers_file(const core::HomeLayout& home) {
  const auto path = home.mcp_servers_path();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Having no file is the ordinary case of no servers, not an error. Once the file is found, a
  // failure to read or decode it is passed on to the caller.
  if (ec || !std::filesystem::exists(status)) return std::vector<McpServerConfig>{};
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  auto file = decode_mcp_servers_file(*text);
  if (!file) return fail(file.error());
  return std::move(file->servers);
}

Json mcp_server_transport_config_schema() {
  return Json{
      {"oneOf", Json::array({transport_variant_schema(true), transport_variant_schema(false)})}};
}

Json mcp_server_config_schema() {
  record_kit::SchemaBuildContext context(std::string(record_kit::kToolDefinitionsPath),
                                         record_kit::SchemaDirection::input);
  return record_kit::ValueTraits<McpServerConfig>::build_schema(context);
}

}  // namespace zorv::mcp_pool

namespace zorv::record_kit {

// Takes the tag from the "type" member of an object or from the first element of an array, and
// refuses every other JSON type. The tag must match exactly, so "STDIO" is an unknown variant.
DecodeStatus ValueTraits<mcp_pool::McpServerTransportConfig>::decode(
    const Json& v, mcp_pool::McpServerTransportConfig& out) {
  const Json* tag = nullptr;
  if (v.is_object()) {
    const auto it = v.find("type");
    if (it == v.end()) return missing_field("type");
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) {
      return invalid_length(0, "internally tagged enum McpServerTransportConfig");
    }
    tag = &v[0];
  } else {
    return invalid_type(v, "internally tagged enum McpServerTransportConfig");
  }
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  // A reference into `v`, with no copy; get_ref throws on a type mismatch, so the string check
  // above has to come first.
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "stdio") {
    // Decoded into a local and moved to `out` only on success, so a failed decode leaves the
    // caller's transport as it was.
    mcp_pool::StdioTransport s;
    if (auto st = mcp_pool::decode_stdio(v, s); !st) return st;
    out.kind = std::move(s);
    return {};
  }
  if (name == "streamable_http") {
    mcp_pool::StreamableHttpTransport h;
    if (auto st = mcp_pool::decode_http(v, h); !st) return st;
    out.kind = std::move(h);
    return {};
  }
  return unknown_variant(name, mcp_pool::kTransportTags);
}

// Both writers start from the same to_json, so the two forms cannot drift apart in content.
Json ValueTraits<mcp_pool::McpServerTransportConfig>::write(
    const mcp_pool::McpServerTransportConfig& v) {
  return Json(mcp_pool::to_json(v));
}

OrderedJson ValueTraits<mcp_pool::McpServerTransportConfig>::write_ordered(
    const mcp_pool::McpServerTransportConfig& v) {
  return mcp_pool::to_json(v);
}

const SchemaTypeInfo& ValueTraits<mcp_pool::McpServerTransportConfig>::type_info() {
  // Built once, on first use, and alive until the program ends, so the returned reference stays
  // valid. The schema function ignores its context because the transport schema is self-contained.
  static const SchemaTypeInfo info{
      "zorv_server::mcp_pool::McpServerTransportConfig", "McpServerTransportConfig", false,
      [](SchemaBuildContext&) { return mcp_pool::mcp_server_transport_config_schema(); }};
  return info;
}

}  // namespace zorv::record_kit
