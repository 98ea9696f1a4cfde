#include "handler/app_state.hpp"

#include <system_error>

#include "handler/text_util.hpp"

namespace zorv::handler {

std::string_view mcp_mode_name(McpMode mode) {
  switch (mode) {
    case McpMode::headless:
      return "headless";
    case McpMode::visual:
      return "visual";
    default:
      return "full";
  }
}

Result<std::shared_ptr<ZorvAppState>> build_app_state(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root) {
  auto state = std::make_shared<ZorvAppState>();
  state->home = HomeLayout(std::move(home));
  std::error_code ec;
  std::filesystem::create_directories(state->home.skills_dir(), ec);
  if (ec) return fail(CoreError::io(ec, state->home.skills_dir()));
  state->default_project_root = std::move(default_project_root);
  return state;
}

std::optional<std::filesystem::path> resolve_project_root(
    const ZorvAppState& state, const std::optional<std::string>& project_root) {
  if (project_root && !trim_unicode_whitespace(*project_root).empty()) {
    return std::filesystem::path(*project_root);
  }
  return state.default_project_root;
}

}  // namespace zorv::handler
