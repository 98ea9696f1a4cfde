#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/custom_agent.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

// The user's own agents, kept in `<home>/custom_agents.json`, each wired with the service's
// entry and given the auto-invoke block in its rules file.
namespace zorv::harnesses {

using CustomAgentConfig = core::CustomAgentConfig;

std::string slugify_agent_id(std::string_view text);
std::filesystem::path custom_agents_path(const std::filesystem::path& home);

// Missing, unreadable or malformed lists load as empty.
std::vector<CustomAgentConfig> load_custom_agents(const std::filesystem::path& home);
Status save_custom_agents(const std::filesystem::path& home,
                          const std::vector<CustomAgentConfig>& agents);
Result<bool> remove_custom_agent(const std::filesystem::path& home, std::string_view id);
Result<CustomAgentConfig> upsert_custom_agent(const std::filesystem::path& home,
                                              std::string_view binary_path,
                                              std::string_view mcp_url,
                                              std::string_view bearer_token,
                                              CustomAgentConfig agent);

Result<CustomAgentConfig> decode_custom_agent(const Json& value);
std::string encode_custom_agents(const std::vector<CustomAgentConfig>& agents);

}  // namespace zorv::harnesses

namespace zorv::record_kit {

ZORV_RECORD(harnesses::CustomAgentConfig, "CustomAgentConfig", required("id", &R::id),
            required("name", &R::name), defaulted("transport", &R::transport, std::string("stdio")),
            defaulted("config_path", &R::config_path, std::string()),
            optional("chat_history_dir", &R::chat_history_dir),
            optional("rules_file_path", &R::rules_file_path),
            defaulted("skill_picker_enabled", &R::skill_picker_enabled, true),
            defaulted("privacy_tier", &R::privacy_tier, std::string("personal")),
            defaulted("wired_ok", &R::wired_ok, false),
            defaulted("updated_at", &R::updated_at, std::string()));

}  // namespace zorv::record_kit
