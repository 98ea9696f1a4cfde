#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

// What the user lets the system memorise, and where the project scan looks: stored as JSON
// under the app setting "memory_scope_config".
namespace zorv::projects {

inline constexpr std::string_view kMemoryScopeConfigKey = "memory_scope_config";
inline constexpr std::uint8_t kMinHardwarePct = 10;
inline constexpr std::uint8_t kMaxHardwarePct = 95;

struct MemoryScopeConfig {
  bool memorize_git_projects = true;
  bool memorize_chat_transcripts = true;
  bool memorize_skills_workflows = true;
  bool memorize_docs_markdown = true;
  bool memorize_code_ast = true;
  bool ignore_nda_walls = true;
  std::uint8_t hardware_pct = 95;
  bool scan_fixed_drives_auto = true;
  std::vector<std::string> custom_roots;
  std::vector<std::string> excluded_paths;

  friend bool operator==(const MemoryScopeConfig&, const MemoryScopeConfig&) = default;
};

std::uint8_t clamp_hardware_pct(std::uint8_t pct) noexcept;

// The ten keys in field order.
json::Value memory_scope_config_to_json(const MemoryScopeConfig& config);
// Missing keys take their defaults, unknown keys are ignored; a wrong type, a repeated key,
// an out-of-range hardware_pct or trailing text rejects the whole text. No clamping here.
Result<MemoryScopeConfig> memory_scope_config_from_json(std::string_view text);
Result<MemoryScopeConfig> memory_scope_config_from_value(const json::Value& value);

// The stored record with hardware_pct clamped; the defaults when nothing usable is stored.
MemoryScopeConfig load_memory_scope_config(const core::HomeLayout& home);
// Stores the record with hardware_pct clamped and returns it as stored.
Result<MemoryScopeConfig> save_memory_scope_config(const core::HomeLayout& home,
                                                   MemoryScopeConfig config);

}  // namespace zorv::projects

namespace zorv::record_kit {

// Every key may be absent and takes the field's default; the stored text is an object.
template <>
struct RecordInfo<projects::MemoryScopeConfig> : NamedRecord<"MemoryScopeConfig"> {
  static constexpr bool objects_only = true;
  static const auto& fields() {
    using R = projects::MemoryScopeConfig;
    using Texts = std::vector<std::string>;
    static const auto f =
        std::tuple{defaulted("memorize_git_projects", &R::memorize_git_projects, true),
                   defaulted("memorize_chat_transcripts", &R::memorize_chat_transcripts, true),
                   defaulted("memorize_skills_workflows", &R::memorize_skills_workflows, true),
                   defaulted("memorize_docs_markdown", &R::memorize_docs_markdown, true),
                   defaulted("memorize_code_ast", &R::memorize_code_ast, true),
                   defaulted("ignore_nda_walls", &R::ignore_nda_walls, true),
                   defaulted("hardware_pct", &R::hardware_pct, std::uint8_t{95}),
                   defaulted("scan_fixed_drives_auto", &R::scan_fixed_drives_auto, true),
                   defaulted("custom_roots", &R::custom_roots, Texts{}),
                   defaulted("excluded_paths", &R::excluded_paths, Texts{})};
    return f;
  }
};

}  // namespace zorv::record_kit
