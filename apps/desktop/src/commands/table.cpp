#include <algorithm>
#include <iterator>
#include <string_view>

#include "commands/bodies.hpp"
#include "commands/frame.hpp"

namespace zorv::desktop {

namespace {

// The one registration table of the window commands, built from command_list.hpp: every name
// the page may call and its route, in the list's order (sorted by name).
#define ZORV_COMMAND_ROW(name) {#name, commands::route::name},
const std::vector<CommandSpec> kCommands = {ZORV_WINDOW_COMMANDS(ZORV_COMMAND_ROW)};
#undef ZORV_COMMAND_ROW

// find_command looks names up by bisection and refuses a name outside the length bounds first.
#define ZORV_COMMAND_NAME(name) std::string_view(#name),
constexpr std::string_view kNames[] = {ZORV_WINDOW_COMMANDS(ZORV_COMMAND_NAME)};
#undef ZORV_COMMAND_NAME
static_assert(std::ranges::is_sorted(kNames), "command_list.hpp is sorted by name");
static_assert(std::ranges::adjacent_find(kNames) == std::end(kNames),
              "command_list.hpp names each command once");
static_assert(std::ranges::all_of(kNames, [](std::string_view n) {
  return n.size() >= kMinCommandNameLen && n.size() <= kMaxCommandNameLen;
}));

}  // namespace

const std::vector<CommandSpec>& command_table() {
  return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kMinCommandNameLen || name.size() > kMaxCommandNameLen) return nullptr;
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == kCommands.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace zorv::desktop
