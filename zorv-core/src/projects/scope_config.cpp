/*
 * Moves the scope settings between struct, JSON and the stored app setting. The field mapping
 * comes from the RecordInfo description, so these functions add only the parsing rules, the clamp
 * and the storage call. Loading turns failures into defaults, while saving passes them on.
 */
#include "projects/scope_config.hpp"

#include <algorithm>

#include "storage/settings_store.hpp"

namespace zorv::projects {

std::uint8_t clamp_hardware_pct(std::uint8_t pct) noexcept {
  return std::clamp(pct, kMinHardwarePct, kMaxHardwarePct);
}

json::Value memory_scope_config_to_json(const MemoryScopeConfig& c) {
  return record_kit::write_record_ordered(c);
}

Result<MemoryScopeConfig> memory_scope_config_from_value(const json::Value& value) {
  return record_kit::decode_value<MemoryScopeConfig>(value);
}

Result<MemoryScopeConfig> memory_scope_config_from_json(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::Reject);
  if (!value) return std::unexpected(value.error());
  return memory_scope_config_from_value(*value);
}

MemoryScopeConfig load_memory_scope_config(const core::HomeLayout& home) {
  auto stored = storage::get_app_setting(home, kMemoryScopeConfigKey);
  // The first test covers a failed read, the second a setting that was never stored.
  if (!stored || !*stored) return {};
  auto config = memory_scope_config_from_json(**stored);
  if (!config) return {};
  // Decoding accepts whatever fits the type, so a stored 3 arrives here and becomes 10, and 100
  // becomes 95.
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
