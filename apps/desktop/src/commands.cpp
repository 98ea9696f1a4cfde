/*
 * Checks and runs the commands the page sends by name. A sorted table declares each command's
 * arguments; a call is looked up there, then matched with the body registered for it, and both
 * steps must succeed before a task is spawned. Inside the task the arguments are checked against
 * the table, the body runs on the checked copy, and its result or error goes to the reply callback
 * as text. Bodies therefore have to be registered with the dispatcher before their commands are
 * invoked.
 */
#include "commands.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "models/model_config.hpp"
#include "storage/settings_store.hpp"
#include "ui_bridge.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::desktop {

namespace {

// Must stay sorted by name in byte order, because find_command does a binary search; an entry out
// of place can make itself or others unfindable. The underscore sorts before lowercase letters, so
// `list_skill_analytics_cmd` comes before `list_skills`. Each argument gives its key, its kind,
// whether it may be left out, and a type name, which is filled for the Enum, EnumList and Record
// kinds and selects the decoder in check_enum or check_record.
const std::vector<CommandSpec> kCommands = {
    {"activate_installed_model_cmd", {{"path", ArgKind::Text, false, ""}}},
    {"activate_vision_model_cmd", {{"modelPath", ArgKind::Text, false, ""}}},
    {"add_project_folder",
     {{"folderPath", ArgKind::Text, false, ""}, {"privateLock", ArgKind::Bool, false, ""}}},
    {"apply_graphics_preset", {{"preset", ArgKind::Enum, false, "GraphicsPreset"}}},
    {"apply_or_dismiss_suggestion_cmd",
     {{"id", ArgKind::Text, false, ""},
      {"dismiss", ArgKind::Bool, true, ""},
      {"snoozeDays", ArgKind::I64, true, ""}}},
    {"approve_all_memory", {}},
    {"archive_unused_skill_cmd", {{"skillName", ArgKind::Text, false, ""}}},
    {"audit_or_optimize_git_memory_cmd",
     {{"apply", ArgKind::Bool, true, ""},
      {"autoSyncMemory", ArgKind::Bool, true, ""},
      {"memoryAutoPushFreq", ArgKind::Text, true, ""}}},
    {"cancel_model_download", {{"modelId", ArgKind::Text, false, ""}}},
    {"cancel_project_scan_cmd", {}},
    {"clean_noisy_imports_cmd", {}},
    {"clear_unified_logs_cmd", {}},
    {"compress_context_cmd",
     {{"text", ArgKind::Text, false, ""},
      {"targetTokens", ArgKind::U64, true, ""},
      {"focusQuery", ArgKind::Text, true, ""}}},
    {"connect_skills_repo_cmd",
     {{"repoPath", ArgKind::Text, false, ""}, {"remoteUrl", ArgKind::Text, true, ""}}},
    {"deactivate_active_model_cmd", {}},
    {"deactivate_vision_model_cmd", {}},
    {"deduplicate_projects_now_cmd", {}},
    {"delete_installed_model_cmd", {{"path", ArgKind::Text, false, ""}}},
    {"delete_persisted_memory_doc",
     {{"agentId", ArgKind::Text, true, ""}, {"docPath", ArgKind::Text, false, ""}}},
    {"detect_local_agents", {}},
    {"digest_media_file_cmd",
     {{"filePath", ArgKind::Text, false, ""}, {"promptHint", ArgKind::Text, true, ""}}},
    {"dismiss_model_redownload_cmd", {}},
    {"ensure_gguf_runtime_cmd", {}},
    {"export_bundle",
     {{"outputPath", ArgKind::Text, false, ""},
      {"passphrase", ArgKind::Text, true, ""},
      {"includeDb", ArgKind::Bool, true, ""},
      {"pq2fa", ArgKind::Bool, true, ""},
      {"pqKeyPath", ArgKind::Text, true, ""}}},
    {"get_active_model_status_cmd", {}},
    {"get_agent_install_prompt", {}},
    {"get_agent_sync_health_cmd", {}},
    {"get_bearer_token", {}},
    {"get_bootstrap_state", {}},
    {"get_dbms_catalog_overview_cmd", {}},
    {"get_indexing_progress_cmd", {}},
    {"get_live_trace_snapshot", {{"limit", ArgKind::U64, true, ""}}},
    {"get_memory_scope_config_cmd", {}},
    {"get_skills_repo_status_cmd",
     {{"applyOptimize", ArgKind::Bool, true, ""},
      {"skillsAutoSyncPush", ArgKind::Bool, true, ""},
      {"skillsAutoPushFreq", ArgKind::Text, true, ""}}},
    {"get_sleep_status_cmd", {}},
    {"get_startup_status_cmd", {}},
    {"get_telemetry_snapshot", {}},
    {"get_ui_prefs", {}},
    {"get_unified_logs_cmd",
     {{"query", ArgKind::Text, true, ""},
      {"limit", ArgKind::U64, true, ""},
      {"level", ArgKind::Text, true, ""},
      {"source", ArgKind::Text, true, ""}}},
    {"handoff_agent_capsule_cmd",
     {{"projectRoot", ArgKind::Text, true, ""},
      {"fromAgent", ArgKind::Text, false, ""},
      {"toAgent", ArgKind::Text, false, ""},
      {"note", ArgKind::Text, true, ""}}},
    {"import_bundle",
     {{"bundlePath", ArgKind::Text, false, ""},
      {"passphrase", ArgKind::Text, true, ""},
      {"pqKeyPath", ArgKind::Text, true, ""}}},
    {"list_catalog_chats_cmd", {{"query", ArgKind::Text, true, ""}}},
    {"list_catalog_chunks_and_graph_cmd",
     {{"query", ArgKind::Text, true, ""}, {"kindFilter", ArgKind::Text, true, ""}}},
    {"list_catalog_mcps_cmd", {{"query", ArgKind::Text, true, ""}}},
    {"list_catalog_projects_cmd", {{"query", ArgKind::Text, true, ""}}},
    {"list_catalog_skills_cmd", {{"query", ArgKind::Text, true, ""}}},
    {"list_catalog_tools_cmd", {{"query", ArgKind::Text, true, ""}}},
    {"list_custom_agents_cmd", {}},
    {"list_installed_models_cmd", {}},
    {"list_lessons_and_suggestions_cmd", {{"refresh", ArgKind::Bool, true, ""}}},
    {"list_memory_inbox", {}},
    {"list_persisted_memories_cmd",
     {{"kind", ArgKind::Text, true, ""},
      {"query", ArgKind::Text, true, ""},
      {"limit", ArgKind::U64, true, ""},
      {"agentId", ArgKind::Text, true, ""},
      {"offset", ArgKind::U64, true, ""}}},
    {"list_projects", {}},
    {"list_skill_analytics_cmd", {}},
    {"list_skills", {}},
    {"open_model_folder", {{"folderPath", ArgKind::Text, false, ""}}},
    {"pause_or_resume_project_scan_cmd", {{"paused", ArgKind::Bool, false, ""}}},
    {"plan_mcp_chain_cmd", {{"goal", ArgKind::Text, false, ""}}},
    {"probe_catalog_model_size_cmd",
     {{"modelId", ArgKind::Text, false, ""},
      {"format", ArgKind::Enum, false, "ModelDownloadFormat"}}},
    {"quick_search_everything_cmd", {{"query", ArgKind::Text, false, ""}}},
    {"record_ui_activity_cmd", {}},
    {"reload_network", {{"bindIp", ArgKind::Text, false, ""}, {"port", ArgKind::U16, false, ""}}},
    {"remove_custom_agent_cmd", {{"id", ArgKind::Text, false, ""}}},
    {"reopen_guardrail_cmd", {{"lessonId", ArgKind::Text, false, ""}}},
    {"resolve_memory_card",
     {{"index", ArgKind::U64, false, ""},
      {"decision", ArgKind::Enum, false, "StagingDecision"},
      {"projectRoot", ArgKind::Text, true, ""}}},
    {"rotate_bearer_token", {}},
    {"run_auto_evolution_cmd", {{"autoGitSync", ArgKind::Bool, true, ""}}},
    {"run_health_check", {}},
    {"run_mistake_miner_cmd", {{"force", ArgKind::Bool, true, ""}}},
    {"run_onboarding",
     {{"fresh", ArgKind::Bool, false, ""},
      {"sources", ArgKind::EnumList, false, "ImporterSource"},
      {"paths", ArgKind::TextList, false, ""}}},
    {"run_tidy_memory", {}},
    {"save_memory_scope_config_cmd", {{"config", ArgKind::Record, false, "MemoryScopeConfig"}}},
    {"save_ui_prefs", {{"prefs", ArgKind::Record, false, "UiPrefs"}}},
    {"save_ui_session_cmd", {{"session", ArgKind::Record, false, "UiSessionState"}}},
    {"set_energy_profile",
     {{"energyProfile", ArgKind::Enum, false, "EnergyProfile"},
      {"modelIdleUnloadSecs", ArgKind::U64, false, ""},
      {"pauseBackfillOnBattery", ArgKind::Bool, false, ""},
      {"autoHideToTrayOnIdleSecs", ArgKind::U64, false, ""}}},
    {"set_model_config", {{"input", ArgKind::Record, false, "SetModelConfigInput"}}},
    {"set_project_privacy_tier_cmd",
     {{"projectId", ArgKind::Text, false, ""}, {"privacyTier", ArgKind::Text, false, ""}}},
    {"set_rerank_enabled_cmd", {{"enabled", ArgKind::Bool, false, ""}}},
    {"set_resource_limits",
     {{"cpuUsagePct", ArgKind::U8, false, ""},
      {"ramCacheMb", ArgKind::U64, false, ""},
      {"embedBatchSize", ArgKind::U64, false, ""},
      {"hfMirrorUrl", ArgKind::Text, true, ""},
      {"resetAuto", ArgKind::Bool, false, ""}}},
    {"set_sleep_mode_cmd", {{"sleeping", ArgKind::Bool, false, ""}}},
    {"set_startup_config_cmd",
     {{"enabled", ArgKind::Bool, false, ""}, {"hiddenTray", ArgKind::Bool, false, ""}}},
    {"set_theme", {{"theme", ArgKind::Enum, false, "ThemeMode"}}},
    {"skills_repo_pull_cmd", {}},
    {"skills_repo_push_cmd", {{"message", ArgKind::Text, true, ""}}},
    {"start_model_download",
     {{"modelId", ArgKind::Text, false, ""},
      {"format", ArgKind::Enum, true, "ModelDownloadFormat"}}},
    {"start_project_scan_cmd", {{"roots", ArgKind::TextList, true, ""}}},
    {"sync_all_chats_now_cmd", {}},
    {"sync_external_skills_cmd", {{"execute", ArgKind::Bool, true, ""}}},
    {"sync_remote_connect",
     {{"remoteUrl", ArgKind::Text, false, ""}, {"pullNow", ArgKind::Bool, false, ""}}},
    {"sync_remote_pull_cmd", {}},
    {"sync_remote_push_cmd", {{"message", ArgKind::Text, true, ""}}},
    {"synthesize_rule_note_cmd",
     {{"itemKind", ArgKind::Text, false, ""},
      {"itemId", ArgKind::Text, false, ""},
      {"rawNote", ArgKind::Text, false, ""}}},
    {"toggle_project_isolation",
     {{"rootPath", ArgKind::Text, false, ""}, {"isolated", ArgKind::Bool, false, ""}}},
    {"toggle_project_memorize_cmd",
     {{"projectId", ArgKind::Text, false, ""}, {"enabled", ArgKind::Bool, false, ""}}},
    {"trigger_vector_backfill", {}},
    {"ui_bridge_reply", {{"response", ArgKind::Record, false, "UiResponse"}}},
    {"unload_model_from_ram_cmd", {}},
    {"update_branch_and_shield_settings",
     {{"codeSafetyShield", ArgKind::Bool, false, ""},
      {"branchStyle", ArgKind::Enum, false, "BranchStyle"},
      {"branchNamespace", ArgKind::Text, false, ""}}},
    {"upsert_custom_agent_cmd", {{"entry", ArgKind::Record, false, "CustomAgentConfig"}}},
    {"validate_model_folder", {{"folderPath", ArgKind::Text, false, ""}}},
    {"wire_harness_toggle",
     {{"target", ArgKind::Enum, false, "HarnessTarget"}, {"enabled", ArgKind::Bool, false, ""}}},
};

// Drops a decoded value and keeps just success or the error, so that decoders with different
// result types can share one return type. The checks here validate; the body receives the JSON
// value as it was sent.
template <class R>
Status as_status(const R& r) {
  if (!r) return fail(r.error());
  return {};
}

// The names of the argument enumerations whose types live with the command bodies; checked
// here so a bad name is an argument error of the frame, whatever body runs.
constexpr std::string_view kStagingDecisionNames[] = {"this_project", "everywhere", "skip"};
constexpr std::string_view kModelDownloadFormatNames[] = {"onnx", "gguf"};
// These are the accepted spellings for each element of the `sources` list in `run_onboarding`,
// hyphens included.
constexpr std::string_view kImporterSourceNames[] = {
    "fresh", "chatgpt",     "claude", "gemini",           "claude-code",
    "codex", "vovoreroder", "grok",   "generic-md-jsonl", "skills"};
constexpr std::string_view kHarnessTargetNames[] = {"vovoreroder", "claude-code", "claude-desktop",
                                                    "codex",       "cursor",      "roo-code",
                                                    "grok",        "generic-mcp"};

// Maps the type name written in the table to its decoder. The link is a plain string, so the build
// does not notice a missing branch: a new enumeration in the table needs a branch here too, or
// each value given for it ends in the internal error at the bottom.
Status check_enum(std::string_view type_name, const json::Value& v) {
  if (type_name == "ThemeMode") return as_status(ui_prefs::decode_theme_mode(v));
  if (type_name == "GraphicsPreset") return as_status(ui_prefs::decode_graphics_preset(v));
  if (type_name == "EnergyProfile") return as_status(ui_prefs::decode_energy_profile(v));
  if (type_name == "BranchStyle") return as_status(ui_prefs::decode_branch_style(v));
  if (type_name == "StagingDecision")
    return as_status(json::decode_variant(v, kStagingDecisionNames));
  if (type_name == "ModelDownloadFormat") {
    return as_status(json::decode_variant(v, kModelDownloadFormatNames));
  }
  if (type_name == "ImporterSource")
    return as_status(json::decode_variant(v, kImporterSourceNames));
  if (type_name == "HarnessTarget") return as_status(json::decode_variant(v, kHarnessTargetNames));
  return fail(CoreError::internal(fmt::format("no decoder for the enumeration {}", type_name)));
}

// Checks a record argument by its type name. The first two types hand the value straight to their
// decoders, which report a wrong shape themselves; the types after them must first be JSON
// objects.
Status check_record(std::string_view type_name, const json::Value& v) {
  if (type_name == "UiPrefs") return as_status(ui_prefs::decode_ui_prefs(v));
  if (type_name == "UiResponse") return as_status(decode_ui_response(v));
  if (!v.is_object()) return fail(json::invalid_type(v, fmt::format("struct {}", type_name)));
  if (type_name == "UiSessionState") {
    // This parser and the one below take JSON text, so the value is written out again for them.
    return as_status(storage::ui_session_state_from_json(json::write_compact(v)));
  }
  if (type_name == "SetModelConfigInput") {
    return as_status(models::parse_set_model_config_input(json::write_compact(v)));
  }
  // `MemoryScopeConfig` and `CustomAgentConfig` arrive here with just their object shape checked.
  // Their bodies cannot count on a field being present or having the right type.
  return {};
}

// Decodes the value as the C++ type that stands for the argument's kind and throws the result
// away. The width belongs to the check: `port` is declared U16, a type that ends at 65535, and
// `cpuUsagePct` is U8, which ends at 255. Narrower limits, such as a percentage's, are not tested
// here.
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
      // Elements are checked in order and the first bad one ends the check with its own error. An
      // empty array passes, so `"sources": []` is a valid argument.
      if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
      for (const auto& e : v) {
        if (auto s = check_enum(arg.type_name, e); !s) return s;
      }
      return {};
    }
    case ArgKind::Record:
      return check_record(arg.type_name, v);
  }
  // Reached just when `kind` holds a value outside the cases above, as each of them returns.
  return {};
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  return kCommands;
}

// Returns a pointer into the constant table, or null for an unknown name. The table does not
// change after its construction, so the pointer can be kept and passed into a task.
const CommandSpec* find_command(std::string_view name) {
  // Turns away names of impossible length before the search. The two limits must cover each name
  // in the table: a command added with a shorter or longer name would not be found even though it
  // is listed.
  if (name.size() < kMinCommandNameLen || name.size() > kMaxCommandNameLen) return nullptr;
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  // The search gives the first entry not less than the name, which may be a different command or
  // the end. For `set_themes` it lands on `skills_repo_pull_cmd`, so the equality test is what
  // makes it a miss.
  if (it == kCommands.end() || it->name != name) return nullptr;
  return &*it;
}

// Builds a new object that holds just the declared keys, in their JSON form, and stops at the
// first problem in table order. Undeclared keys are dropped silently. For
// `start_project_scan_cmd`, `{"roots": null, "x": 1}` becomes `{}`: the null counts as left out
// and `x` is not declared. A body can thus treat a missing optional key as the single sign that
// nothing was given.
std::expected<json::Value, std::string> decode_command_args(const CommandSpec& spec,
                                                            const json::Value& args) {
  json::Value out = json::Value::object();
  for (const ArgSpec& arg : spec.args) {
    const std::string key(arg.key);
    // Arguments that are not an object count as having no keys. A command without required
    // arguments then still passes, and another one reports its first required key as missing.
    const bool present = args.is_object() && args.contains(key);
    if (!present) {
      if (arg.optional) continue;
      return std::unexpected(fmt::format("command {} missing required key {}", spec.name, key));
    }
    const json::Value& value = args[key];
    // Just optional arguments may be null. A null for a required one goes on to check_arg and is
    // judged by the decoder of its kind.
    if (value.is_null() && arg.optional) continue;
    if (auto ok = check_arg(arg, value); !ok) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", key, spec.name, ok.error().text()));
    }
    out[key] = value;
  }
  return out;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// A later body for the same name replaces the earlier one. The name is not compared with the table
// here; a body under an unlisted name is stored but stays unreachable, because both invoke methods
// consult the table first.
void CommandDispatcher::set_body(std::string_view name, CommandBody body) {
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

// Turns the raw argument text into an object, with errors worded for the named command. It knows
// nothing of the declared arguments; decode_command_args checks those afterwards.
std::expected<json::Value, std::string> parse_command_args(std::string_view command,
                                                           std::string_view text) {
  // Empty text is not valid JSON, so it is taken as "no arguments" before the parser sees it.
  if (text.empty()) return json::Value::object();
  // A repeated key is not an error: `{"limit": 5, "limit": 9}` gives 9.
  auto parsed = json::parse(text, json::DuplicateKeys::LastWins);
  if (!parsed) {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: {}", command, parsed.error().text()));
  }
  // Text such as `[1]` or `null` parses but is refused here. decode_command_args alone would read
  // it as an object without keys and let it through for commands that require nothing.
  if (!parsed->is_object()) {
    return std::unexpected(fmt::format("invalid args for command `{}`: {}", command,
                                       json::invalid_type(*parsed, "a map").text()));
  }
  return std::move(*parsed);
}

namespace {

// Takes a call from unchecked arguments to its reply: check, run, serialise. Each of these stages
// returns right after reporting its failure, so a call does not get a second reply. On failure the
// reply carries plain error text, on success compact JSON.
void run_command(const CommandSpec& spec, const CommandBody& body, const json::Value& args,
                 const ReplyFn& reply) {
  auto decoded = decode_command_args(spec, args);
  if (!decoded) {
    reply(false, std::move(decoded.error()));
    return;
  }
  // Called on the spot, so that `result` can be initialised from either the body's return or its
  // exception. A std::exception thrown by a body becomes an ordinary failed result and takes the
  // same path as an error the body returned.
  CommandResult result = [&]() -> CommandResult {
    try {
      // The body gets the filtered copy, not `args`, so it sees no undeclared keys and no nulls in
      // place of optional values.
      return body(*decoded);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }();
  if (!result) {
    reply(false, std::move(result.error()));
    return;
  }
  // Declared outside the try block so that the successful reply can be sent after it. Were that
  // reply inside, an exception thrown by the callback would be caught here and answered with a
  // second, failed reply.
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

// Returns false when the command is not in the table or has no body; nothing is spawned then and
// `reply` is not called, so the caller has to answer. True means that the task was handed to
// `spawn_` and that the outcome, bad arguments included, comes through `reply`.
bool CommandDispatcher::invoke_handler(const std::string& name, json::Value args,
                                       ReplyFn reply) const {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  auto body = bodies_.find(name);
  if (body == bodies_.end()) return false;
  // The task owns what it uses, since it may run after this call has returned. The body is copied
  // out of the map, so a later set_body does not affect a call already handed over, and `spec`
  // points into the constant table.
  spawn_([spec, body = body->second, args = std::move(args), reply = std::move(reply)] {
    run_command(*spec, body, args, reply);
  });
  return true;
}

// The same contract as invoke_handler for arguments that are still text. Malformed text does not
// make it return false: the lookup alone decides that.
bool CommandDispatcher::invoke_handler_text(const std::string& name, std::string args_json,
                                            ReplyFn reply) const {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  auto body = bodies_.find(name);
  if (body == bodies_.end()) return false;
  // The text moves into the task and is parsed there, so the caller does not spend time on a large
  // argument text, and a parse error reaches `reply` like any other failure.
  spawn_([spec, body = body->second, text = std::move(args_json), reply = std::move(reply)] {
    auto args = parse_command_args(spec->name, text);
    if (!args) {
      reply(false, std::move(args.error()));
      return;
    }
    run_command(*spec, body, *args, reply);
  });
  return true;
}

}  // namespace zorv::desktop
