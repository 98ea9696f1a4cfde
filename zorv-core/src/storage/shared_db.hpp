#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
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

// Inserts the project, or updates root, name, isolation and updated_at of an existing id;
// registered_at keeps the time of the first registration.
Status register_project(const SqliteStore& shared, std::string project_id, std::string root_path,
                        std::string display_name, bool isolated);
// Every registered project, the most recently written first.
Result<std::vector<ProjectRegistration>> list_registered_projects(const SqliteStore& shared);

// One message on the share bus; an id already present fails and stores nothing.
Status post_share_bus_message(const SqliteStore& shared, std::string id, std::string from_agent,
                              std::optional<std::string> to_agent,
                              std::optional<std::string> project_id, std::string visibility,
                              std::string payload_json, std::string created_at);

nlohmann::ordered_json to_json(const ProjectRegistration& project);
nlohmann::ordered_json projects_to_json(const std::vector<ProjectRegistration>& projects);

}  // namespace zorv::storage
