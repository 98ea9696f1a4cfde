#include "commands/frame.hpp"

#include <exception>

#include <fmt/format.h>

namespace zorv::desktop {

std::string CommandError::page_text() const {
  if (const auto* core = std::get_if<CoreError>(&error_)) {
    return bare_ ? core->text() : core->message();
  }
  return std::get<std::string>(error_);
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_arg_error(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void CommandDispatcher::set_body(std::string_view name, CommandBody body) {
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

std::expected<json::Value, std::string> parse_command_args(std::string_view command,
                                                           std::string_view text) {
  if (text.empty()) return json::Value::object();
  auto parsed = json::parse(text, json::DuplicateKeys::LastWins);
  if (!parsed) {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: {}", command, parsed.error().text()));
  }
  if (!parsed->is_object()) {
    return std::unexpected(fmt::format("invalid args for command `{}`: {}", command,
                                       json::invalid_type(*parsed, "a map").text()));
  }
  return std::move(*parsed);
}

namespace {

// An exception a body let escape is its failure, with the exception's text.
CommandReply run_guarded(const CommandBody& body, const json::Value& args) {
  try {
    return body(args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void run_command(const CommandBody& body, const json::Value& args, const ReplyFn& reply) {
  CommandReply result = run_guarded(body, args);
  if (!result) {
    reply(false, std::move(result.error()));
    return;
  }
  std::string text;
  try {
    text = json::write_compact(*result);
  } catch (const std::exception& e) {
    reply(false, e.what());
    return;
  }
  reply(true, std::move(text));
}

}  // namespace

CommandReply call_command(DesktopState& state, std::string_view name, const json::Value& args) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return std::unexpected(command_not_found(name));
  return run_guarded(bind_command(state, *spec), args);
}

std::pair<const CommandSpec*, const CommandBody*> CommandDispatcher::served(
    std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return {};
  auto body = bodies_.find(name);
  if (body == bodies_.end()) return {};
  return {spec, &body->second};
}

bool CommandDispatcher::invoke_handler(const std::string& name, json::Value args,
                                       ReplyFn reply) const {
  const auto [spec, body] = served(name);
  if (body == nullptr) return false;
  spawn_([body = *body, args = std::move(args), reply = std::move(reply)] {
    run_command(body, args, reply);
  });
  return true;
}

bool CommandDispatcher::invoke_handler_text(const std::string& name, std::string args_json,
                                            ReplyFn reply) const {
  const auto [spec, body] = served(name);
  if (body == nullptr) return false;
  spawn_([spec, body = *body, text = std::move(args_json), reply = std::move(reply)] {
    auto args = parse_command_args(spec->name, text);
    if (!args) {
      reply(false, std::move(args.error()));
      return;
    }
    run_command(body, *args, reply);
  });
  return true;
}

CommandBody bind_command(DesktopState& state, const CommandSpec& spec) {
  return [&state, name = spec.name, run = spec.route.run](const json::Value& args) {
    return run(state, name, args);
  };
}

namespace {

std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      return "text";
    case ArgKind::text_list:
      return "text_list";
    case ArgKind::flag:
      return "flag";
    case ArgKind::number:
      return "number";
    case ArgKind::choice:
      return "choice";
    case ArgKind::choice_list:
      return "choice_list";
    case ArgKind::record:
      break;
  }
  return "record";
}

}  // namespace

json::Value command_list_json() {
  json::Value list = json::Value::array();
  for (const CommandSpec& spec : command_table()) {
    json::Value args = json::Value::array();
    for (const CommandArg& arg : spec.route.args()) {
      json::Value one = {
          {"key", arg.key}, {"kind", kind_name(arg.kind)}, {"required", arg.required}};
      if (arg.kind == ArgKind::record) one["record"] = arg.record;
      args.push_back(std::move(one));
    }
    list.push_back({{"name", spec.name}, {"args", std::move(args)}});
  }
  return list;
}

void register_commands(CommandDispatcher& dispatcher, DesktopState& state) {
  for (const CommandSpec& spec : command_table()) {
    dispatcher.set_body(spec.name, bind_command(state, spec));
  }
}

}  // namespace zorv::desktop
