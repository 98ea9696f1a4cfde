#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "health.hpp"

namespace zorv::desktop::commands {

CommandResult list_projects(DesktopState& state, const json::Value&) {
  auto projects = desktop::list_projects(state.subsystems);
  if (!projects) return std::unexpected(projects.error().message());
  json::Value out = json::Value::array();
  for (const auto& p : *projects) out.push_back(to_json(p));
  return out;
}

}  // namespace zorv::desktop::commands
