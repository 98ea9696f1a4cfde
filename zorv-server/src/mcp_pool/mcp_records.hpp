#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

// The configuration of a downstream MCP server, the file that lists the user's servers and
// the record of one discovered tool.
namespace zorv::mcp_pool {

struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const StdioTransport&, const StdioTransport&) = default;
};

struct StreamableHttpTransport {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const StreamableHttpTransport&, const StreamableHttpTransport&) = default;
};

// Tagged by "type": "stdio" or "streamable_http".
struct McpServerTransportConfig {
  std::variant<StdioTransport, StreamableHttpTransport> kind;
  [[nodiscard]] bool is_stdio() const { return kind.index() == 0; }
  [[nodiscard]] std::string_view label() const { return is_stdio() ? "stdio" : "streamable_http"; }
  friend bool operator==(const McpServerTransportConfig&,
                         const McpServerTransportConfig&) = default;
};

struct McpServerConfig {
  std::string name;
  McpServerTransportConfig transport;
  std::optional<std::string> package_pin;
  bool pinned = false;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct McpServersFile {
  std::vector<McpServerConfig> servers;
};

struct DiscoveredToolInfo {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  friend bool operator==(const DiscoveredToolInfo&, const DiscoveredToolInfo&) = default;
};

// The written forms, keys in declaration order and every key present.
json::Value to_json(const McpServerTransportConfig& transport);
json::Value to_json(const McpServerConfig& config);
json::Value to_json(const DiscoveredToolInfo& tool);
// Compact text: the pool's fingerprint of a configuration.
std::string config_fingerprint(const McpServerConfig& config);
// The compact JSON array stored as a registry row's `tools_json`.
std::string tools_to_json_text(const std::vector<DiscoveredToolInfo>& tools);
// Decodes a stored `tools_json`; repeated keys are refused.
Result<std::vector<DiscoveredToolInfo>> tools_from_json_text(std::string_view text);

// The servers of `mcp_servers.json` in file order: an empty list when the file is absent. Io
// when it cannot be read, Json when it does not decode (a key repeated inside `env` or
// `headers` keeps its last value; any other repeated key is an error).
Result<std::vector<McpServerConfig>> load_mcp_servers_file(const core::HomeLayout& home);
Result<McpServersFile> decode_mcp_servers_file(std::string_view text);

// The schemas of the two configuration records, for the tool schemas that hold servers.
Json mcp_server_transport_config_schema();
Json mcp_server_config_schema();

}  // namespace zorv::mcp_pool

namespace zorv::record_kit {

template <>
struct ValueTraits<mcp_pool::McpServerTransportConfig> {
  static DecodeStatus decode(const Json& v, mcp_pool::McpServerTransportConfig& out);
  static Json write(const mcp_pool::McpServerTransportConfig& v);
  // The tag first, then the variant's keys in declaration order.
  static OrderedJson write_ordered(const mcp_pool::McpServerTransportConfig& v);
  static const SchemaTypeInfo& type_info();
};

template <>
struct RecordInfo<mcp_pool::McpServerConfig> {
  using R = mcp_pool::McpServerConfig;
  static constexpr std::string_view name = "McpServerConfig";
  static constexpr std::string_view type_id = "zorv_server::mcp_pool::McpServerConfig";
  static const auto& fields() {
    static const auto f = std::tuple{
        required("name", &R::name), required("transport", &R::transport),
        optional("package_pin", &R::package_pin), defaulted("pinned", &R::pinned, false)};
    return f;
  }
};

template <>
struct RecordInfo<mcp_pool::McpServersFile> {
  using R = mcp_pool::McpServersFile;
  static constexpr std::string_view name = "McpServersFile";
  static constexpr std::string_view type_id = "zorv_server::mcp_pool::McpServersFile";
  static const auto& fields() {
    static const auto f =
        std::tuple{defaulted("servers", &R::servers, std::vector<mcp_pool::McpServerConfig>{})};
    return f;
  }
};

template <>
struct RecordInfo<mcp_pool::DiscoveredToolInfo> {
  using R = mcp_pool::DiscoveredToolInfo;
  static constexpr std::string_view name = "DiscoveredToolInfo";
  static constexpr std::string_view type_id = "zorv_server::mcp_pool::DiscoveredToolInfo";
  static const auto& fields() {
    static const auto f = std::tuple{
        required("name", &R::name), optional("description", &R::description),
        required("input_schema", &R::input_schema), optional("read_only_hint", &R::read_only_hint),
        optional("destructive_hint", &R::destructive_hint)};
    return f;
  }
};

}  // namespace zorv::record_kit
