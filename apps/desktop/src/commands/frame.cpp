#include "commands/frame.hpp"

#include <exception>

#include <fmt/format.h>

#include "harnesses/custom_agents.hpp"
#include "harnesses/targets.hpp"
#include "importers/import_sources.hpp"
#include "importers/onboarding.hpp"
#include "models/hub/hf_hub.hpp"
#include "models/model_config.hpp"
#include "projects/scope_config.hpp"
#include "storage/settings_store.hpp"
#include "ui_bridge.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::desktop {

namespace {

template <class R>
Status as_status(const R& r) {
  if (!r) return fail(r.error());
  return {};
}

Status check_enum(std::string_view type_name, const json::Value& v) {
  if (type_name == "ThemeMode") return as_status(ui_prefs::decode_theme_mode(v));
  if (type_name == "GraphicsPreset") return as_status(ui_prefs::decode_graphics_preset(v));
  if (type_name == "EnergyProfile") return as_status(ui_prefs::decode_energy_profile(v));
  if (type_name == "BranchStyle") return as_status(ui_prefs::decode_branch_style(v));
  if (type_name == "StagingDecision") return as_status(importers::staging_decision_from_json(v));
  if (type_name == "ImporterSource") return as_status(importers::importer_source_from_json(v));
  // The two whose owners decode text: a value that is no string is refused as the JSON
  // decoders refuse it.
  if (type_name == "ModelDownloadFormat" || type_name == "HarnessTarget") {
    auto text = json::decode<std::string>(v);
    if (!text) return fail(text.error());
    if (type_name == "HarnessTarget") return as_status(harnesses::parse_harness_target(*text));
    return as_status(models::parse_download_format(*text));
  }
  return fail(CoreError::internal(fmt::format("no decoder for the enumeration {}", type_name)));
}

Status check_record(std::string_view type_name, const json::Value& v) {
  if (type_name == "UiPrefs") return as_status(ui_prefs::decode_ui_prefs(v));
  if (type_name == "UiResponse") return as_status(decode_ui_response(v));
  if (!v.is_object()) return fail(json::invalid_type(v, fmt::format("struct {}", type_name)));
  if (type_name == "UiSessionState") {
    return as_status(storage::ui_session_state_from_json(json::write_compact(v)));
  }
  if (type_name == "SetModelConfigInput") {
    return as_status(models::parse_set_model_config_input(json::write_compact(v)));
  }
  if (type_name == "MemoryScopeConfig")
    return as_status(projects::memory_scope_config_from_value(v));
  if (type_name == "CustomAgentConfig") {
    return as_status(harnesses::decode_custom_agent(util::Json(v)));
  }
  return {};
}

Status check_arg(const ArgSpec& arg, const json::Value& v) {
  switch (arg.kind) {
    case ArgKind::Text:
      return as_status(json::decode<std::string>(v));
    case ArgKind::Bool:
      return as_status(json::decode<bool>(v));
    case ArgKind::U8:
      return as_status(json::decode<std::uint8_t>(v));
    case ArgKind::U16:
      return as_status(json::decode<std::uint16_t>(v));
    case ArgKind::U64:
      return as_status(json::decode<std::uint64_t>(v));
    case ArgKind::I64:
      return as_status(json::decode<std::int64_t>(v));
    case ArgKind::TextList:
      return as_status(json::decode<std::vector<std::string>>(v));
    case ArgKind::Enum:
      return check_enum(arg.type_name, v);
    case ArgKind::EnumList: {
      if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
      for (const auto& e : v) {
        if (auto s = check_enum(arg.type_name, e); !s) return s;
      }
      return {};
    }
    case ArgKind::Record:
      return check_record(arg.type_name, v);
  }
  return {};
}

}  // namespace

std::expected<json::Value, std::string> decode_command_args(const CommandSpec& spec,
                                                            const json::Value& args) {
  json::Value out = json::Value::object();
  for (const ArgSpec& arg : spec.args) {
    const std::string key(arg.key);
    const bool present = args.is_object() && args.contains(key);
    if (!present) {
      if (arg.optional) continue;
      return std::unexpected(missing_key_error(spec.name, key));
    }
    const json::Value& value = args[key];
    if (value.is_null() && arg.optional) continue;
    if (auto ok = check_arg(arg, value); !ok) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", key, spec.name, ok.error().text()));
    }
    out[key] = value;
  }
  return out;
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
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

void run_command(const CommandSpec& spec, const CommandBody& body, const json::Value& args,
                 const ReplyFn& reply) {
  auto decoded = decode_command_args(spec, args);
  if (!decoded) {
    reply(false, std::move(decoded.error()));
    return;
  }
  CommandResult result = [&]() -> CommandResult {
    try {
      return body(*decoded);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }();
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
  spawn_([spec, body = *body, args = std::move(args), reply = std::move(reply)] {
    run_command(*spec, body, args, reply);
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
    run_command(*spec, body, *args, reply);
  });
  return true;
}

void register_commands(CommandDispatcher& dispatcher, DesktopState& state) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.body == nullptr) continue;
    dispatcher.set_body(spec.name, [&state, body = spec.body](const json::Value& args) {
      return body(state, args);
    });
  }
}

}  // namespace zorv::desktop
