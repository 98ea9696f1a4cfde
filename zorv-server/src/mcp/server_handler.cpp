/*
 * Supplies the protocol layer's fallbacks: the version settled for a session, and answers to
 * requests the handler left unanswered. Methods unknown here end as -32601 with the method name as
 * message.
 */
#include "mcp/server_handler.hpp"

#include <algorithm>

namespace zorv::mcp {

std::string negotiate_protocol_version(std::string_view requested) {
  if (std::ranges::find(kNegotiableVersions, requested) != std::end(kNegotiableVersions)) {
    return std::string(requested);
  }
  // An unlisted version, or the empty string passed when the client named none, gets the fallback
  // and no error.
  return std::string(kFallbackVersion);
}

CallOutcome default_answer(const ServerHandler& handler, const std::string& method,
                           const RequestContext& context) {
  const auto not_found = [&] { return std::unexpected(RpcError{kMethodNotFound, method, {}}); };
  if (method == "server/discover") {
    Json info = handler.server_info();
    Json versions = Json::array();
    for (auto v : kNegotiableVersions) versions.push_back(v);
    versions.push_back(kLatestVersion);
    info.erase("protocolVersion");
    info["supportedVersions"] = std::move(versions);
    return info;
  }
  if (method == "ping") {
    // The stateless revision dropped ping.
    if (context.protocol_version == kLatestVersion) return not_found();
    return Json::object();
  }
  if (method == "resources/templates/list") {
    const Json info = handler.server_info();
    // The order matters: `info` is const, and operator[] on a const object is undefined for an
    // absent key.
    if (!info.contains("capabilities") || !info["capabilities"].contains("resources")) {
      return not_found();
    }
    return Json{{"resourceTemplates", Json::array()}};
  }
  return not_found();
}

}  // namespace zorv::mcp
