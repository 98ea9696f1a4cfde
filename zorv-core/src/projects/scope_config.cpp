#include "projects/scope_config.hpp"

#include <algorithm>

#include "storage/settings_store.hpp"

namespace zorv::projects {

std::uint8_t clamp_hardware_pct(std::uint8_t pct) noexcept {
  return std::clamp(pct, kMinHardwarePct, kMaxHardwarePct);
}

json::Value memory_scope_config_to_json(const MemoryScopeConfig& c) {
  json::Value out = json::Value::object();
  out["memorize_git_projects"] = c.memorize_git_projects;
  out["memorize_chat_transcripts"] = c.memorize_chat_transcripts;
  out["memorize_skills_workflows"] = c.memorize_skills_workflows;
  out["memorize_docs_markdown"] = c.memorize_docs_markdown;
  out["memorize_code_ast"] = c.memorize_code_ast;
  out["ignore_nda_walls"] = c.ignore_nda_walls;
  out["hardware_pct"] = c.hardware_pct;
  out["scan_fixed_drives_auto"] = c.scan_fixed_drives_auto;
  out["custom_roots"] = c.custom_roots;
  out["excluded_paths"] = c.excluded_paths;
  return out;
}

Result<MemoryScopeConfig> memory_scope_config_from_value(const json::Value& value) {
  auto reader = json::ObjectReader::open(value, "struct MemoryScopeConfig");
  if (!reader) return std::unexpected(reader.error());
  MemoryScopeConfig c;
  for (auto s : {reader->optional<bool>("memorize_git_projects", c.memorize_git_projects),
                 reader->optional<bool>("memorize_chat_transcripts", c.memorize_chat_transcripts),
                 reader->optional<bool>("memorize_skills_workflows", c.memorize_skills_workflows),
                 reader->optional<bool>("memorize_docs_markdown", c.memorize_docs_markdown),
                 reader->optional<bool>("memorize_code_ast", c.memorize_code_ast),
                 reader->optional<bool>("ignore_nda_walls", c.ignore_nda_walls),
                 reader->optional<std::uint8_t>("hardware_pct", c.hardware_pct),
                 reader->optional<bool>("scan_fixed_drives_auto", c.scan_fixed_drives_auto),
                 reader->optional<std::vector<std::string>>("custom_roots", c.custom_roots),
                 reader->optional<std::vector<std::string>>("excluded_paths", c.excluded_paths)}) {
    if (!s) return std::unexpected(s.error());
  }
  return c;
}

Result<MemoryScopeConfig> memory_scope_config_from_json(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::Reject);
  if (!value) return std::unexpected(value.error());
  return memory_scope_config_from_value(*value);
}

MemoryScopeConfig load_memory_scope_config(const core::HomeLayout& home) {
  auto stored = storage::get_app_setting(home, kMemoryScopeConfigKey);
  if (!stored || !*stored) return {};
  auto config = memory_scope_config_from_json(**stored);
  if (!config) return {};
  config->hardware_pct = clamp_hardware_pct(config->hardware_pct);
  return *config;
}

Result<MemoryScopeConfig> save_memory_scope_config(const core::HomeLayout& home,
                                                   MemoryScopeConfig config) {
  config.hardware_pct = clamp_hardware_pct(config.hardware_pct);
  const std::string text = json::write_compact(memory_scope_config_to_json(config));
  if (auto s = storage::set_app_setting(home, kMemoryScopeConfigKey, text); !s) {
    return std::unexpected(s.error());
  }
  return config;
}

}  // namespace zorv::projects
