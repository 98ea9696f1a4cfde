#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zorv::desktop {

struct DesktopState;

enum class ArgKind : std::uint8_t {
  Text,
  Bool,
  U8,
  U16,
  U64,
  I64,
  TextList,
  Enum,      // a value's name, `type_name` says which set
  EnumList,  // a list of such names
  Record,    // a JSON object with the record's own snake_case fields
};

struct ArgSpec {
  std::string_view key;  // camelCase
  ArgKind kind;
  bool optional;
  std::string_view type_name;
};

// A body's answer: the result, or the error text the page receives.
using CommandResult = std::expected<json::Value, std::string>;
// A window command's body: a plain function of the desktop's state (and through it the ports)
// and of the checked arguments. It runs on the blocking pool and never touches Qt.
using CommandFn = CommandResult (*)(DesktopState& state, const json::Value& args);

// One row of the command table: the name, the argument keys in the order they are checked,
// and the body when this program serves the command.
struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandFn body = nullptr;
};

inline constexpr std::size_t kMinCommandNameLen = 9;
inline constexpr std::size_t kMaxCommandNameLen = 33;

// Every window command, sorted by name (commands/table.cpp).
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

// The arguments of one call, checked in table order. The result holds each present argument
// under its key; an optional argument that is missing or null is left out. The error is the
// text the page receives.
std::expected<json::Value, std::string> decode_command_args(const CommandSpec& spec,
                                                            const json::Value& args);

std::string command_not_found(std::string_view name);
// The text of a call that lacks a required argument (or, for a body, one that counts as missing).
std::string missing_key_error(std::string_view command, std::string_view key);

// The argument text the page sent: empty means no arguments; anything else must be a JSON
// object, or the call is refused with the text the page receives.
std::expected<json::Value, std::string> parse_command_args(std::string_view command,
                                                           std::string_view text);

using CommandBody = std::function<CommandResult(const json::Value& args)>;
// ok: the result as JSON text; otherwise the error text.
using ReplyFn = std::function<void(bool ok, std::string payload)>;

// Matches names against the table and runs each call as its own task through `spawn`.
class CommandDispatcher {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  explicit CommandDispatcher(Spawn spawn) : spawn_(std::move(spawn)) {}

  // Registered before the window opens; not changed afterwards.
  void set_body(std::string_view name, CommandBody body);

  // True when the call was started; false for a name this program does not serve, which the
  // caller answers with command_not_found. Never waits for the command.
  bool invoke_handler(const std::string& name, json::Value args, ReplyFn reply) const;
  // The same for the argument text as the page sent it (parse_command_args).
  bool invoke_handler_text(const std::string& name, std::string args_json, ReplyFn reply) const;

 private:
  // The table row and the body of `name`; both null when this program does not serve it.
  std::pair<const CommandSpec*, const CommandBody*> served(std::string_view name) const;

  Spawn spawn_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// Gives `dispatcher` the body of every row of the table that has one; the bodies run against
// `state`, which outlives the dispatcher.
void register_commands(CommandDispatcher& dispatcher, DesktopState& state);

}  // namespace zorv::desktop
