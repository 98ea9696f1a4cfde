#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::mcp_log {

inline constexpr std::size_t kMcpLogRingCapacity = 500;
inline constexpr std::size_t kMcpLogTrimThreshold = 750;
inline constexpr std::size_t kMcpLogKeepLines = 500;
inline constexpr std::size_t kMcpLogMaxRead = 500;

enum class McpLogLevel : std::uint8_t { Info = 0, Warn = 1, Error = 2 };

std::string_view mcp_log_level_name(McpLogLevel level);
Result<McpLogLevel> parse_mcp_log_level(std::string_view text);

struct McpLogEntry {
  std::string timestamp;
  McpLogLevel level = McpLogLevel::Info;
  std::string component;
  std::optional<std::string> tool;
  std::string message;
  nlohmann::json detail;  // null when absent

  friend bool operator==(const McpLogEntry&, const McpLogEntry&) = default;
};

// Secrets and personal data out of every text and of `detail`, before the entry is kept.
void redact_mcp_log_entry(McpLogEntry& entry);

// Adds the redacted entry to the ring and appends it to `mcp_logs.jsonl`, cutting the file
// back to its newest 500 lines once it has grown past 750. Writers ignore the result.
Status append_mcp_log(const core::HomeLayout& home, McpLogLevel level, std::string component,
                      std::optional<std::string> tool, std::string message,
                      nlohmann::json detail = nullptr);
// Newest matching entries, oldest first; `level_filter` "error" keeps errors, "warn" keeps
// warnings and errors, anything else keeps all.
Result<std::vector<McpLogEntry>> read_mcp_logs(const core::HomeLayout& home, std::size_t limit,
                                               std::string_view level_filter);
Result<std::vector<McpLogEntry>> query_mcp_logs(const core::HomeLayout& home, std::size_t limit,
                                                std::string_view level_filter,
                                                const std::optional<std::string>& source,
                                                const std::optional<std::string>& query);
Status clear_mcp_logs(const core::HomeLayout& home);

Result<McpLogEntry> parse_mcp_log_entry(std::string_view line);
std::string encode_mcp_log_entry(const McpLogEntry& entry);
nlohmann::ordered_json mcp_log_entry_to_json(const McpLogEntry& entry);

// JSON Schema of an entry. `definitions` receives the shared "McpLogLevel" definition once;
// `for_output` makes `tool` and `detail` required as written entries always carry them.
nlohmann::json mcp_log_level_schema();
nlohmann::json mcp_log_entry_schema(nlohmann::json& definitions, bool for_output);

}  // namespace zorv::mcp_log
