#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "storage/common_ops.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/writer_queue.hpp"

namespace zorv::storage {

// One downstream MCP server registered for one agent (key: agent_id, server_name).
struct AgentMcpRegistryEntry {
  std::string agent_id;
  std::string server_name;
  std::string transport;
  std::string manifest_sha256;
  std::string tools_json;  // compact JSON array text, kept as text
  bool pinned = false;
  std::string updated_at;

  friend bool operator==(const AgentMcpRegistryEntry&, const AgentMcpRegistryEntry&) = default;
};

// One skill of one agent (key: agent_id, skill_name).
struct AgentSkillRegistryEntry {
  std::string agent_id;
  std::string skill_name;
  std::string path;
  std::string version_hash;
  bool verified = false;
  std::optional<double> eval_score;
  std::string updated_at;

  friend bool operator==(const AgentSkillRegistryEntry&, const AgentSkillRegistryEntry&) = default;
};

// Every row of the store's registry, by name ascending (byte order), whatever the agent.
Result<std::vector<AgentMcpRegistryEntry>> list_mcp_registry(const SqliteStore& store);
Result<std::vector<AgentSkillRegistryEntry>> list_skill_registry(const SqliteStore& store);
// Both registries as the two lists above give them, read from one snapshot of the store: one
// read transaction on one reader, ended before the call returns.
struct RegistryRows {
  std::vector<AgentSkillRegistryEntry> skills;
  std::vector<AgentMcpRegistryEntry> mcps;
};
Result<RegistryRows> list_registries(const SqliteStore& store);
// Distinct server names of the MCP registry, ascending, read on one of the store's readers.
Result<std::vector<std::string>> list_mcp_server_names(const SqliteStore& store);
// The same read on a connection opened outside the engine; a name stored as anything but text
// fails with SQLite's type-mismatch code.
Result<std::vector<std::string>> list_mcp_server_names(sqlite3* connection);
// Inserts, or replaces every non-key column of an existing key; one transaction each.
Status upsert_mcp_registry(const SqliteStore& store, AgentMcpRegistryEntry entry);
Status upsert_skill_registry(const SqliteStore& store, AgentSkillRegistryEntry entry);
// The skill upsert as a step of a caller's job, so it can share its transaction.
Status write_skill_registry(Connection& conn, const AgentSkillRegistryEntry& entry);

// Everything a skill catalog sync pass writes into one database, in one transaction: registry
// rows, each document's chunks replaced (without vectors), graph nodes and edges (any part may
// be empty). Returns the number of chunks written.
struct SkillSyncWrite {
  std::vector<AgentSkillRegistryEntry> rows;
  std::vector<DocumentChunks> documents;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};
Result<std::uint64_t> write_skill_sync(const SqliteStore& store, SkillSyncWrite write);
// The same write sent to the store's writer without waiting, so that writes into different
// databases can run side by side.
Reply<std::uint64_t> send_skill_sync(const SqliteStore& store, SkillSyncWrite write);

nlohmann::ordered_json to_json(const AgentMcpRegistryEntry& entry);
nlohmann::ordered_json to_json(const AgentSkillRegistryEntry& entry);
nlohmann::ordered_json skills_to_json(const std::vector<AgentSkillRegistryEntry>& entries);

}  // namespace zorv::storage

namespace zorv::record_kit {

ZORV_RECORD(storage::AgentMcpRegistryEntry, "AgentMcpRegistryEntry",
            required("agent_id", &R::agent_id), required("server_name", &R::server_name),
            required("transport", &R::transport), required("manifest_sha256", &R::manifest_sha256),
            required("tools_json", &R::tools_json), required("pinned", &R::pinned),
            required("updated_at", &R::updated_at));

ZORV_RECORD(storage::AgentSkillRegistryEntry, "AgentSkillRegistryEntry",
            required("agent_id", &R::agent_id), required("skill_name", &R::skill_name),
            required("path", &R::path), required("version_hash", &R::version_hash),
            required("verified", &R::verified), nullable("eval_score", &R::eval_score),
            required("updated_at", &R::updated_at));

}  // namespace zorv::record_kit
