// TEMPORARY: stands in for the agent-id check and the agent database path until the home layout
// and helpers module is merged; delete this file then.
#include "core/helpers.hpp"
#include "core/home_layout.hpp"

namespace zorv {

Status validate_agent_id(std::string_view id) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !id.empty() && id.size() <= 64 && lower_or_digit(id.front());
  for (std::size_t i = 1; ok && i < id.size(); ++i) {
    ok = lower_or_digit(id[i]) || id[i] == '_' || id[i] == '-';
  }
  if (!ok) return fail(CoreError::invalid_agent_id(std::string(id)));
  return {};
}

Result<std::filesystem::path> HomeLayout::agent_db_path(std::string_view agent_id) const {
  if (auto valid = validate_agent_id(agent_id); !valid) return fail(valid.error());
  return root_ / "agents" / (std::string(agent_id) + ".db");
}

}  // namespace zorv
