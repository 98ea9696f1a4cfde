#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "record_kit/schema.hpp"
#include "truth_engine/truth_config.hpp"

namespace zorv::truth_engine {

// The documentation MCP server as the truth lookup needs it; the pool's client stands behind it
// (`PoolDocsMcpClient`), tests put their own in its place.
class DocsMcpClient {
 public:
  struct Discovery {
    std::vector<std::string> tools;
    std::string transport;
    std::string manifest_sha256;
  };

  virtual ~DocsMcpClient() = default;
  // Connects on first use (at most 15 seconds) and lists the tools.
  virtual Result<Discovery> discover(const DocsServerConfig& server) = 0;
  // Pins the manifest on first use; a different pinned hash is the ManifestDrift error.
  virtual Status verify_manifest_pin(const DocsServerConfig& server,
                                     const Discovery& discovery) = 0;
  virtual Result<Json> call_tool(const DocsServerConfig& server, const std::string& tool,
                                 Json arguments, std::chrono::milliseconds timeout) = 0;
};

}  // namespace zorv::truth_engine
