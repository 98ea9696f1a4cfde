#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "storage/writer_queue.hpp"

namespace zorv::storage {

// One row of project_registry.
struct ProjectRegistration {
  std::string project_id;
  std::string root_path;
  std::string display_name;
  bool isolated = false;
  std::string registered_at;
  std::string updated_at;

  friend bool operator==(const ProjectRegistration&, const ProjectRegistration&) = default;
};

// Inserts the project, or updates the row that already holds its root (name, isolation and
// updated_at; the row keeps its id, so whoever registered the folder first named it) or its
// id (the root too); registered_at keeps the time of the first registration.
Status register_project(const SqliteStore& shared, std::string project_id, std::string root_path,
                        std::string display_name, bool isolated);
// Every registered project, the most recently written first.
Result<std::vector<ProjectRegistration>> list_registered_projects(const SqliteStore& shared);

// One message on the share bus; an id already present fails and stores nothing.
Status post_share_bus_message(const SqliteStore& shared, std::string id, std::string from_agent,
                              std::optional<std::string> to_agent,
                              std::optional<std::string> project_id, std::string visibility,
                              std::string payload_json, std::string created_at);

// Evidence behind a memory rule; a known id takes the new evidence and confidence and keeps
// its rule, tier, source chunk and creation time.
Status upsert_rule_evidence(const SqliteStore& store, std::string id, std::string rule_key,
                            std::string tier, std::string evidence_json,
                            std::optional<std::string> source_chunk_id, double confidence);

// Counts one use of a skill (`accepted` adds to its accepted count) in the shared database file,
// on a connection of its own outside the file's store; nothing is written, and nothing
// created, when the file is absent.
Status record_skill_usage(const std::filesystem::path& shared_db, std::string_view skill_name,
                          std::int64_t accepted);

// One row of the skill usage table.
struct SkillUsageRow {
  std::string skill_name;
  std::int64_t trigger_count = 0;
  std::int64_t accepted_count = 0;
  std::optional<std::string> last_used_at;
};
// Every usage row, in the order the database returns them, on a connection of its own; a row
// that does not read as these types is skipped and a failed step keeps the rows read so far.
// No rows when the file is absent.
Result<std::vector<SkillUsageRow>> read_skill_usage_stats(const std::filesystem::path& shared_db);

// Steps of a caller's job, so several writes can share its transaction.
// Posts the message unless its id is already on the bus; true when it was written.
Result<bool> post_share_bus_message_once(
    Connection& conn, const std::string& id, const std::string& from_agent,
    const std::optional<std::string>& to_agent, const std::optional<std::string>& project_id,
    const std::string& visibility, const std::string& payload_json, const std::string& created_at);
// The rule-evidence upsert above, created_at given by the caller.
Status write_rule_evidence(Connection& conn, const std::string& id, const std::string& rule_key,
                           const std::string& tier, const std::string& evidence_json,
                           const std::optional<std::string>& source_chunk_id, double confidence,
                           const std::string& created_at);

nlohmann::ordered_json to_json(const ProjectRegistration& project);
nlohmann::ordered_json projects_to_json(const std::vector<ProjectRegistration>& projects);

}  // namespace zorv::storage

namespace zorv::record_kit {

ZORV_RECORD(storage::ProjectRegistration, "ProjectRegistration",
            required("project_id", &R::project_id), required("root_path", &R::root_path),
            required("display_name", &R::display_name), required("isolated", &R::isolated),
            required("registered_at", &R::registered_at), required("updated_at", &R::updated_at));

}  // namespace zorv::record_kit
