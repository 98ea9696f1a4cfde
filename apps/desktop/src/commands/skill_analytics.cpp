#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/analytics.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ArchiveUnusedSkillCmdArgs {
  std::string skill_name;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ArchiveUnusedSkillCmdArgs,
                  required("skillName", &R::skill_name));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

// A skill untouched this long is offered for archiving.
constexpr std::int64_t kStaleAfterDays = 30;

}  // namespace

CommandResult list_skill_analytics_cmd(DesktopState& state) {
  return record_kit::write_record_ordered(
      skills_engine::skill_analytics_report(state.home, kStaleAfterDays));
}

CommandResult archive_unused_skill_cmd(DesktopState& state, ArchiveUnusedSkillCmdArgs args) {
  auto moved = skills_engine::archive_unused_skill(state.home, args.skill_name);
  if (!moved) return fail(moved.error());
  return json::Value(*moved);
}

constinit const CommandRoute route::archive_unused_skill_cmd =
    with_args<ArchiveUnusedSkillCmdArgs, commands::archive_unused_skill_cmd>;
constinit const CommandRoute route::list_skill_analytics_cmd =
    without_args<commands::list_skill_analytics_cmd>;

}  // namespace zorv::desktop::commands
