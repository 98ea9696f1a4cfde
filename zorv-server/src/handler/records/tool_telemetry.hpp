#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv::handler::records {

// What a tool handler records about a successful call.
struct ToolTelemetry {
  std::string event_type;
  std::string agent_id;
  std::string status;
  std::optional<std::string> project_id;
  std::optional<std::string> branch;
  std::optional<std::string> transport;
  std::optional<std::string> query_preview;
  std::uint64_t duration_ms = 0;
  std::uint64_t tokens_out = 0;
  nlohmann::json detail = nlohmann::json::object();
};

}  // namespace zorv::handler::records
