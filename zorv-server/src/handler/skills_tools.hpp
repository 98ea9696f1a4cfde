#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handler/tool_router.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/external_bridge.hpp"

namespace zorv::handler {

struct ToolListSkillsParams {
  std::optional<std::string> query;
};

struct ToolSyncSkillsRepoParams {
  bool execute_script = false;
};

// The listing objects that match `filter` (already trimmed and lower-cased), in order: by
// `name`, else `description`, each with A-Z lowered; no filter keeps every object.
std::vector<Json> filter_skill_listing(std::vector<Json> listing,
                                       const std::optional<std::string>& filter);

// Adds tool_list_skills and tool_sync_skills_repo.
void register_skills_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler

namespace zorv::record_kit {

template <>
struct RecordInfo<handler::ToolListSkillsParams> {
  static constexpr std::string_view name = "ToolListSkillsParams";
  static constexpr std::string_view type_id = "ToolListSkillsParams";
  static const auto& fields() {
    using R = handler::ToolListSkillsParams;
    static const auto f = std::tuple{
        optional("query", &R::query, "Optional substring filter on skill name or description.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolSyncSkillsRepoParams> {
  static constexpr std::string_view name = "ToolSyncSkillsRepoParams";
  static constexpr std::string_view type_id = "ToolSyncSkillsRepoParams";
  static const auto& fields() {
    using R = handler::ToolSyncSkillsRepoParams;
    static const auto f = std::tuple{
        defaulted("execute_script", &R::execute_script, false,
                  "Also execute external `sync.ps1` / `sync.sh` `A \xE2\x88\xAA B` sync script "
                  "(default: false index scan).")};
    return f;
  }
};

template <>
struct RecordInfo<skills_engine::SkillsRepoSyncReport> {
  static constexpr std::string_view name = "SkillsRepoSyncReport";
  static constexpr std::string_view type_id = "SkillsRepoSyncReport";
  static const auto& fields() {
    using R = skills_engine::SkillsRepoSyncReport;
    static const auto f = std::tuple{required("repo_path", &R::repo_path),
                                     required("found", &R::found),
                                     required("skills_indexed", &R::skills_indexed),
                                     required("plugins_indexed", &R::plugins_indexed),
                                     required("sync_script_executed", &R::sync_script_executed),
                                     required("sync_output_summary", &R::sync_output_summary)};
    return f;
  }
};

}  // namespace zorv::record_kit
