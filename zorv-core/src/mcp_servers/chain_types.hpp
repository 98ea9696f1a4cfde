#pragma once

// A stage of a chain plan and the skills source the planner matches a goal against. Retrieval
// shows a plan's stages and matches the same skills, so both live below it, here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"

namespace zorv::mcp_servers {

struct McpChainStage {
  std::uint32_t stage = 0;
  std::string mode;
  std::string server;
  std::string suggested_tool;
  std::string reason;
};

// One skill found outside the home folder: in the Gemini configuration's skills folder, or in
// the linked skills repository (its own skills and its plug-ins' skills). The skills engine
// finds them and describes the record; the planner and retrieval match against the same one.
struct ExternalSkillEntry {
  std::string name;
  std::string description;
  std::string skill_md_path;
  std::string kind;  // "custom-skill", "plugin-skill" or "gemini-config"

  friend bool operator==(const ExternalSkillEntry&, const ExternalSkillEntry&) = default;
};

class SkillsService {
 public:
  virtual ~SkillsService() = default;
  virtual bool is_default_home(const core::HomeLayout& home) = 0;
  virtual std::vector<ExternalSkillEntry> discover_gemini_config_skills() = 0;
  virtual std::optional<std::filesystem::path> skills_repo_path() = 0;
  virtual std::vector<ExternalSkillEntry> discover_external_skills(
      const std::filesystem::path& repo) = 0;
  virtual void record_skill_usage(const core::HomeLayout& home, std::string_view skill_name,
                                  std::int64_t accepted) = 0;
};

}  // namespace zorv::mcp_servers
