#include "mcp/stateless.hpp"

#include <algorithm>
#include <cstdint>

namespace zorv::mcp {

namespace {

const Json* request_meta(const std::optional<Json>& params) {
  if (!params || !params->is_object()) return nullptr;
  const auto meta = params->find("_meta");
  return meta != params->end() ? &*meta : nullptr;
}

RpcError invalid_meta(std::string_view what) {
  return RpcError{kInvalidParams, "Invalid params: " + std::string(what), {}};
}

struct CacheHint {
  std::string_view method;
  std::int64_t ttl_ms;
  std::string_view scope;
};

// How long a client may keep each cacheable answer, as true for this server:
// - the versions, capabilities and instructions are the program's own and the same for every
//   user; the empty template list likewise;
// - the tool list is fixed while the server runs, but which tools it holds follows the mode
//   the server was started in and the services of this home, so it is kept only briefly and
//   only for this user;
// - the resources and skills are the skill files of this home, scanned again at every request:
//   an answer is stale at once;
// - the server has no prompts: the empty prompt list is the program's own.
constexpr CacheHint kCacheHints[] = {
    {"server/discover", 3'600'000, "public"},
    {"tools/list", 300'000, "private"},
    {"resources/list", 0, "private"},
    {"resources/templates/list", 3'600'000, "public"},
    {"resources/read", 0, "private"},
    {"skills/list", 0, "private"},
    {"skills/get", 0, "private"},
    {"prompts/list", 3'600'000, "public"},
};

constexpr std::string_view kDirectoryMimeType = "inode/directory";

// A skill record as the skills extension publishes it for this revision: with the manifest's
// front matter (the name and description the catalog reads from it).
Json published_skill(Json skill) {
  if (skill.is_object() && !skill.contains("frontmatter")) {
    skill["frontmatter"] = Json{{"description", skill.value("description", std::string())},
                                {"name", skill.value("name", std::string())}};
  }
  return skill;
}

// A folder listing as the extension publishes it: the children as resources, folders marked
// by their media type.
Json published_directory(Json listing) {
  Json resources = Json::array();
  for (auto& entry : listing.value("entries", Json::array())) {
    const bool folder = entry.value("type", std::string()) == "directory";
    entry.erase("type");
    if (folder) entry["mimeType"] = kDirectoryMimeType;
    resources.push_back(std::move(entry));
  }
  return Json{{"resources", std::move(resources)}};
}

// The result members the older revisions shaped otherwise.
Json published_shape(Json result, std::string_view method) {
  if (method == "skills/list" && result.contains("skills") && result["skills"].is_array()) {
    for (auto& skill : result["skills"]) skill = published_skill(std::move(skill));
  } else if (method == "skills/get" && result.contains("skill")) {
    result["skill"] = published_skill(std::move(result["skill"]));
  } else if (method == "resources/directory/read" && result.contains("entries")) {
    result = published_directory(std::move(result));
  }
  return result;
}

constexpr std::string_view kRemovedMethods[] = {"initialize", "ping", "logging/setLevel",
                                                "resources/subscribe", "resources/unsubscribe"};

}  // namespace

bool names_request_version(const std::optional<Json>& params) {
  const Json* meta = request_meta(params);
  return meta != nullptr && meta->is_object() && meta->contains(kMetaProtocolVersion);
}

std::expected<RequestMeta, RpcError> read_request_meta(const std::optional<Json>& params) {
  const Json* meta = request_meta(params);
  if (meta == nullptr) return std::unexpected(invalid_meta("_meta is required"));
  if (!meta->is_object()) return std::unexpected(invalid_meta("_meta must be an object"));
  RequestMeta out;
  const auto version = meta->find(kMetaProtocolVersion);
  if (version == meta->end()) {
    return std::unexpected(invalid_meta("_meta must name " + std::string(kMetaProtocolVersion)));
  }
  if (!version->is_string() || version->get_ref<const std::string&>().empty()) {
    return std::unexpected(invalid_meta(std::string(kMetaProtocolVersion) + " must be a string"));
  }
  out.protocol_version = version->get<std::string>();
  const auto caps = meta->find(kMetaClientCapabilities);
  if (caps == meta->end()) {
    return std::unexpected(invalid_meta("_meta must name " + std::string(kMetaClientCapabilities)));
  }
  if (!caps->is_object()) {
    return std::unexpected(
        invalid_meta(std::string(kMetaClientCapabilities) + " must be an object"));
  }
  out.client_capabilities = *caps;
  if (const auto info = meta->find(kMetaClientInfo); info != meta->end()) {
    if (!info->is_object()) {
      return std::unexpected(invalid_meta(std::string(kMetaClientInfo) + " must be an object"));
    }
    out.client_info = *info;
  }
  return out;
}

RpcError unsupported_version_error(std::string_view requested) {
  Json supported = Json::array();
  supported.push_back(kLatestVersion);
  for (auto v : kNegotiableVersions) supported.push_back(v);
  return RpcError{kUnsupportedProtocolVersion, "Unsupported protocol version",
                  Json{{"requested", std::string(requested)}, {"supported", std::move(supported)}}};
}

RpcError other_revision_error(std::string_view requested) {
  if (std::ranges::find(kNegotiableVersions, requested) == std::end(kNegotiableVersions)) {
    return unsupported_version_error(requested);
  }
  return RpcError{kInvalidRequest,
                  "Invalid Request: protocol version " + std::string(requested) +
                      " requires initialize and a session",
                  {}};
}

bool removed_in_stateless(std::string_view method) {
  return std::ranges::find(kRemovedMethods, method) != std::end(kRemovedMethods);
}

CapabilityNeed capability_needed(std::string_view method) {
  if (method == "skills/list" || method == "skills/get" || method == "resources/directory/read") {
    return {{}, "io.modelcontextprotocol/skills"};
  }
  const auto family = method.substr(0, method.find('/'));
  if (family == "tools" || family == "resources" || family == "prompts") return {family, {}};
  if (family == "completion") return {"completions", {}};
  return {};
}

Json stateless_capabilities(const Json& server_info) {
  Json capabilities = server_info.value("capabilities", Json::object());
  if (capabilities.is_object() && !capabilities.contains("prompts")) {
    capabilities["prompts"] = Json::object();
  }
  return capabilities;
}

Json discover_result(const ServerHandler& handler) {
  const Json info = handler.server_info();
  Json versions = Json::array();
  for (auto v : kNegotiableVersions) versions.push_back(v);
  versions.push_back(kLatestVersion);
  Json result{{"capabilities", stateless_capabilities(info)},
              {"supportedVersions", std::move(versions)}};
  if (const auto text = info.find("instructions"); text != info.end()) {
    result["instructions"] = *text;
  }
  return stateless_result(std::move(result), "server/discover", info);
}

Json stateless_result(Json result, std::string_view method, const Json& server_info) {
  if (!result.is_object()) result = Json{{"value", std::move(result)}};
  result = published_shape(std::move(result), method);
  if (!result.contains("resultType")) result["resultType"] = "complete";
  if (const auto identity = server_info.find("serverInfo"); identity != server_info.end()) {
    Json& meta = result["_meta"];
    if (!meta.is_object()) meta = Json::object();
    if (!meta.contains(kMetaServerInfo)) meta[std::string(kMetaServerInfo)] = *identity;
  }
  const auto hint = std::ranges::find(kCacheHints, method, &CacheHint::method);
  if (hint != std::end(kCacheHints)) {
    result["ttlMs"] = hint->ttl_ms;
    result["cacheScope"] = hint->scope;
  }
  return result;
}

RpcError stateless_error(RpcError error, std::string_view method, const Json& params) {
  if (error.code == kResourceNotFound && method == "resources/read") {
    const auto uri = params.is_object() ? params.find("uri") : params.end();
    error.code = kInvalidParams;
    error.data = Json{{"uri", uri != params.end() ? *uri : Json()}};
    if (error.message.empty() || error.message == error.data->at("uri")) {
      error.message = "Resource not found";
    }
  }
  return error;
}

int stateless_http_status(const RpcError& error, bool refused) {
  if (error.code == kMethodNotFound) return 404;
  if (error.code == kMissingClientCapability) return 400;
  return refused ? 400 : 200;
}

}  // namespace zorv::mcp
