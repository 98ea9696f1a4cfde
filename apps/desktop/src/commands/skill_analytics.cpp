#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/analytics.hpp"

namespace zorv::desktop::commands {

namespace {

// A skill untouched this long is offered for archiving.
constexpr std::int64_t kStaleAfterDays = 30;

}  // namespace

CommandResult list_skill_analytics_cmd(DesktopState& state, const json::Value&) {
  return record_kit::write_record_ordered(
      skills_engine::skill_analytics_report(state.home, kStaleAfterDays));
}

CommandResult archive_unused_skill_cmd(DesktopState& state, const json::Value& args) {
  auto moved =
      skills_engine::archive_unused_skill(state.home, args["skillName"].get<std::string>());
  if (!moved) return std::unexpected(moved.error().message());
  return json::Value(*moved);
}

}  // namespace zorv::desktop::commands
