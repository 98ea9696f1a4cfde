#pragma once

#include <optional>
#include <string>

// One of the user's own agents, as `<home>/custom_agents.json` keeps it: the wiring writes and
// reads the whole record, the agent registry reads who it is and whether it is wired.
namespace zorv::core {

struct CustomAgentConfig {
  std::string id;
  std::string name;
  std::string transport = "stdio";
  std::string config_path;
  std::optional<std::string> chat_history_dir;
  std::optional<std::string> rules_file_path;
  bool skill_picker_enabled = true;
  std::string privacy_tier = "personal";
  bool wired_ok = false;
  std::string updated_at;
};

}  // namespace zorv::core
