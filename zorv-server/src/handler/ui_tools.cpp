/*
 * Implements the window tools and enters them in the tool table. A ui_* call has its JSON
 * arguments decoded into a parameter record, turned into a bridge command, checked for a local
 * peer and sent, and the reply goes back as structured content. The probe and the launcher have
 * handlers of their own with the same locality check, and the dashboard answers from the model
 * configuration and the database without using the bridge. Bridge callers get their session file
 * from one lookup, so probe, launch and commands agree on which desktop they mean. The records and
 * their RecordInfo come first because the registration code below decodes with them.
 */
#include <fmt/format.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/home_layout.hpp"
#include "handler/dashboard.hpp"
#include "handler/tool_entry.hpp"
#include "handler/ui_tools.hpp"
#include "launcher/launcher.hpp"
#include "mcp_log/mcp_log.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_status_totals.hpp"
#include "page_tabs.hpp"
#include "platform/home_dir.hpp"
#include "platform/net_interfaces.hpp"
#include "record_kit/record.hpp"
#include "storage/common_ops.hpp"
#include "types/session_file.hpp"
#include "types/ui_schemas.hpp"
#include "util/json.hpp"
#include "util/unicode_space.hpp"

// Parameter records of the window tools.

namespace zorv::handler {
namespace {

// The window's tabs as the page's navigation bar declares them, in the two ways the
// descriptions name them: "\"brain\", ..., or \"settings\"" and "`brain`, ..., `settings`".
const std::string& quoted_tab_choices() {
  // The lambda runs once, on the first call, and the text then lives as long as the program, so
  // handing out a reference is fine.
  static const std::string text = [] {
    std::string out;
    for (std::size_t i = 0; i < kPageTabs.size(); ++i) {
      // With four tabs, i = 1 and i = 2 put a plain comma in front, and i = 3, where i + 1 equals
      // the size, puts ", or ". The first tab gets nothing.
      if (i > 0) out += i + 1 == kPageTabs.size() ? ", or " : ", ";
      out += fmt::format("\"{}\"", kPageTabs[i]);
    }
    return out;
  }();
  return text;
}

const std::string& code_tab_list() {
  static const std::string text = [] {
    std::string out;
    // An empty out marks the first round. That holds because a round appends at least the two
    // backticks, even for an empty tab name.
    for (const auto tab : kPageTabs) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", tab);
    return out;
  }();
  return text;
}

}  // namespace

// An absent key stays an empty optional all the way into the bridge command, so "no filter" and
// "filter by an empty string" remain different requests.
struct UiListTargetsParams {
  std::optional<std::string> filter;
  std::optional<std::string> tab;
};
struct UiNavigateParams {
  std::string tab;
};
struct UiClickParams {
  std::string target_id;
};
struct UiFillParams {
  std::string target_id;
  std::string value;
  bool submit = false;
};
struct UiHighlightNodeParams {
  std::string node_id;
  std::optional<std::string> label;
  // No fallback is applied on the way: an omitted duration reaches the command as an empty
  // optional.
  std::optional<std::uint64_t> duration_ms;
};
struct UiCaptureViewParams {
  bool include_targets = true;
};
struct ToolLaunchDesktopParams {
  bool visible = false;
  // Repeated in the defaulted() entry and its description below. The automatic launch has its own
  // constant, kLaunchWaitMs, so changing one does not change the other.
  std::uint64_t wait_ready_ms = 6000;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// Written out instead of using ZORV_RECORD because the tab description is put together at run time
// and needs a static of its own beside the tuple.
template <>
struct RecordInfo<handler::UiListTargetsParams> : NamedRecord<"UiListTargetsParams"> {
  static const auto& fields() {
    using R = handler::UiListTargetsParams;
    // Static and declared ahead of f, so the text is ready when the tuple is built and lives as
    // long as it does, however the field entry holds it.
    static const std::string description =
        fmt::format("Optional tab filter: {}.", handler::quoted_tab_choices());
    static const auto f =
        std::tuple{optional("filter", &R::filter,
                            "Optional substring filter on `data-zorv-id`, label, or role."),
                   optional("tab", &R::tab, description)};
    return f;
  }
};

template <>
struct RecordInfo<handler::UiNavigateParams> : NamedRecord<"UiNavigateParams"> {
  static const auto& fields() {
    using R = handler::UiNavigateParams;
    // Same arrangement as in the record above: the tab names come from the page's own list, so a
    // tab added there shows up in this description without an edit.
    static const std::string description =
        fmt::format("Destination tab: {}.", handler::quoted_tab_choices());
    static const auto f = std::tuple{required("tab", &R::tab, description)};
    return f;
  }
};

// R in the field list is the record type; the macro has to supply that alias, since none is
// declared here.
ZORV_RECORD(handler::UiClickParams, "UiClickParams",
            required("target_id", &R::target_id,
                     "Semantic `data-zorv-id` target identifier to invoke directly via state "
                     "mutation."));

// submit is the one key that may be left out; the false given here has to match the member's
// initialiser.
ZORV_RECORD(handler::UiFillParams, "UiFillParams",
            required("target_id", &R::target_id,
                     "Semantic `data-zorv-id` input/select identifier."),
            required("value", &R::value, "Value to write directly into the target control."),
            defaulted("submit", &R::submit, false,
                      "Dispatch submit/change action after updating value (default: false)."));

ZORV_RECORD(handler::UiHighlightNodeParams, "UiHighlightNodeParams",
            required("node_id", &R::node_id,
                     "Satellite or brain lobe identifier (e.g., \"vovoreroder\", \"claude-code\", "
                     "\"lobe-0\")."),
            optional("label", &R::label,
                     "Optional short badge label to show on the non-blocking AgentCursorOverlay."),
            optional("duration_ms", &R::duration_ms,
                     "Optional highlight duration in milliseconds (default: 1800ms)."));

ZORV_RECORD(handler::UiCaptureViewParams, "UiCaptureViewParams",
            defaulted("include_targets", &R::include_targets, true,
                      "Include visible `[data-zorv-id]` target summary (default: true)."));

// The explicit std::uint64_t gives the fallback the member's type, as a plain 6000 would be an
// int.
ZORV_RECORD(
    handler::ToolLaunchDesktopParams, "ToolLaunchDesktopParams",
    defaulted("visible", &R::visible, false,
              "Show the Zorv Desktop window visibly (`true`) or start silently in hidden "
              "tray at 0% GPU (`false`, default)."),
    defaulted("wait_ready_ms", &R::wait_ready_ms, std::uint64_t{6000},
              "Maximum milliseconds to wait for `ui-bridge.json` readiness (default: 6000)."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace fs = std::filesystem;
namespace ub = ui_bridge;

namespace {

// How long a command waits for a desktop it had to start itself. The launch tool uses the caller's
// wait_ready_ms instead.
constexpr std::uint64_t kLaunchWaitMs = 6000;
// The agent id put on the telemetry event of a successful window command, in place of the caller's
// identity.
constexpr std::string_view kUiAgentId = "zorv-ui";
// Shared by the three refusals below, so a remote caller reads the same sentence from a ui_* tool,
// the probe and the launcher.
constexpr std::string_view kNotLocal = "UI tools are only available to agents on this machine.";

// The program's ordered JSON as the protocol layer's value (objects sorted by key).
Json to_protocol(const json::Value& v) {
  // The two JSON types are bridged through text: the value is written out and parsed again. That
  // costs a full pass over the data for each result, while schemas pay it once because they are
  // cached.
  return Json::parse(json::write_compact(v));
}

// Shared and const, so several listings can point at one schema and none of them can alter it for
// the others.
std::shared_ptr<const Json> schema_of(const json::Value& root) {
  return std::make_shared<const Json>(to_protocol(root));
}

// The eight ui_* listings get the same pointer from here; the conversion runs on the first call
// only.
std::shared_ptr<const Json> ui_response_schema() {
  static const auto schema = schema_of(ub::ui_response_root_schema());
  return schema;
}

std::shared_ptr<const Json> probe_schema() {
  // The keys have to stay in step with run_probe, which builds its answer by hand: a key added to
  // one belongs in the other. The last four are nullable and default to null, as they carry a
  // value only in some outcomes.
  static const auto schema = [] {
    namespace sc = ub::schema;
    using sc::boolean, sc::nullable, sc::object, sc::uint64, sc::with_default;
    const auto string = sc::string;
    // One generator is passed to both reference helpers and then wraps the finished record, so
    // root() has to come after the record is built.
    ub::SchemaGenerator gen;
    json::Value record = object({
        {"ok", boolean()},
        {"unfocused_responsive", boolean()},
        {"latency_ms", uint64()},
        {"health", ub::ui_bridge_health_ref(gen)},
        {"state", with_default(nullable(ub::ui_state_snapshot_ref(gen)), nullptr)},
        {"error_code", with_default(nullable(string()), nullptr)},
        {"error_message", with_default(nullable(string()), nullptr)},
        {"remediation_hint", with_default(nullable(string()), nullptr)},
    });
    return schema_of(gen.root(std::move(record)));
  }();
  return schema;
}

std::shared_ptr<const Json> launch_schema() {
  static const auto schema = schema_of(ub::desktop_launch_result_root_schema());
  return schema;
}

// A stdio client is the process that started us; over HTTPS only a loopback address is local.
bool peer_on_this_machine(const mcp::RequestContext& context) {
  // The address is looked at only when the peer is not already marked local, so a stdio client
  // needs no parsable address.
  return context.local_peer || is_loopback_peer(context.peer_address);
}

// A failed reply takes this path too: the caller gets a normal tool result with ok and the error
// fields inside, not a protocol error.
mcp::CallOutcome ui_result(const ub::UiResponse& r) {
  return structured_tool_result(to_protocol(ub::to_json(r)));
}

// The ui_* tools act on the window, which can export bundles and run scripts: only agents on
// this machine may drive it.
template <class Build>
CallEntry ui_call(std::string tool, Build build) {
  // Both captures are moved into the closure, which outlives the registration call. build is any
  // callable that turns the arguments into a command or an RpcError; from_params and fixed below
  // make the two kinds in use.
  return [tool = std::move(tool), build = std::move(build)](
             const std::optional<Json>& arguments, mcp::RequestContext& context,
             app::CallTelemetry& call_telemetry, ZorvMcpServer& server) -> mcp::CallOutcome {
    // Missing arguments count as an empty object. ui_list_targets therefore works with none, while
    // ui_navigate fails on its required tab. Decoding comes before the locality check, so
    // malformed arguments give an RpcError whoever asks; nothing has been sent to the bridge by
    // then.
    auto command = build(arguments.value_or(Json::object()));
    if (!command) return std::unexpected(std::move(command.error()));
    if (!peer_on_this_machine(context)) {
      // The refusal is returned before send_ui_bridge_command, so it neither starts a desktop nor
      // leaves a telemetry event or log entry from there.
      return ui_result(
          ub::UiResponse::error("", "unauthorized", std::string(kNotLocal), std::nullopt, 0));
    }
    return ui_result(send_ui_bridge_command(server.state(), tool, *command, call_telemetry));
  };
}

// P is named by the caller and F is deduced from the lambda. Decoding errors end here, so make
// only ever sees a complete record.
template <class P, class F>
auto from_params(F make) {
  return [make = std::move(make)](
             const Json& arguments) -> std::expected<ub::UiCommand, mcp::RpcError> {
    auto params = record_kit::decode_record<P>(arguments);
    if (!params) {
      return std::unexpected(mcp::RpcError{
          mcp::kInvalidParams, record_kit::invalid_parameters_message(params.error()), {}});
    }
    // The record is local to this call and is moved on, which lets make move the strings into the
    // command without copying.
    return make(std::move(*params));
  };
}

// For tools without parameters. Whatever arguments arrive are ignored, and C has to be
// default-constructible and convertible to UiCommand.
template <class C>
auto fixed() {
  return [](const Json&) -> std::expected<ub::UiCommand, mcp::RpcError> { return C{}; };
}

// Has three outcomes: refused, bridge usable, bridge not usable. Each sets the same eight keys,
// with null where there is nothing to say, so the answer fits probe_schema in every case. Unlike
// the ui_* tools it never starts a desktop, since that would change what it is meant to report.
mcp::CallOutcome run_probe(const std::optional<Json>&, mcp::RequestContext& context,
                           app::CallTelemetry&, ZorvMcpServer& server) {
  // Built ahead of the locality check because the refusal also reports the session path.
  const auto client = bridge_client_for_state(server.state());
  if (!peer_on_this_machine(context)) {
    // Refused before the bridge is asked anything: the answer tells nothing of the window.
    ub::UiBridgeHealth refused;
    refused.session_path = client.session_path().string();
    refused.error_code = "unauthorized";
    refused.error_message = std::string(kNotLocal);
    json::Value out = json::Value::object();
    out["ok"] = false;
    out["unfocused_responsive"] = false;
    out["latency_ms"] = 0;
    out["health"] = ub::to_json(refused);
    out["state"] = nullptr;
    out["error_code"] = "unauthorized";
    out["error_message"] = std::string(kNotLocal);
    out["remediation_hint"] = nullptr;
    return structured_tool_result(to_protocol(out));
  }
  // The health check comes first and decides whether a command is worth sending; an unusable
  // bridge is reported from the health record alone.
  const ub::UiBridgeHealth health = ub::ui_bridge_health(client);
  json::Value out = json::Value::object();
  if (ub::bridge_usable(health)) {
    const ub::UiResponse reply = ub::send_ui_command(client, ub::GetStateCommand{});
    out["ok"] = reply.ok;
    // A successful reply without a snapshot still counts as unresponsive here, so ok can be true
    // while this is false.
    out["unfocused_responsive"] = reply.ok && reply.state.has_value();
    // The slower of the two round trips, not their sum: 12 ms for health and 30 ms for the command
    // give 30.
    out["latency_ms"] = std::max(reply.latency_ms, health.latency_ms);
    out["health"] = ub::to_json(health);
    out["state"] = reply.state ? ub::to_json(*reply.state) : json::Value(nullptr);
    out["error_code"] = reply.error_code ? json::Value(*reply.error_code) : json::Value(nullptr);
    out["error_message"] =
        reply.error_message ? json::Value(*reply.error_message) : json::Value(nullptr);
    out["remediation_hint"] =
        reply.remediation_hint ? json::Value(*reply.remediation_hint) : json::Value(nullptr);
  } else {
    out["ok"] = false;
    out["unfocused_responsive"] = false;
    out["latency_ms"] = health.latency_ms;
    out["health"] = ub::to_json(health);
    out["state"] = nullptr;
    // Turns an empty optional into JSON null, so the key is present either way.
    auto text = [](const std::optional<std::string>& v) {
      return v ? json::Value(*v) : json::Value(nullptr);
    };
    out["error_code"] = text(health.error_code);
    out["error_message"] = text(health.error_message);
    out["remediation_hint"] = text(health.remediation_hint);
  }
  return structured_tool_result(to_protocol(out));
}

// The desktop this server's window tools start: the one of the server's own home.
std::function<ub::DesktopLaunchResult(const fs::path&, std::uint64_t, bool)> launch_for(
    const McpState& state) {
  // A launcher set on the state wins. Otherwise the lambda takes its own copy of the home path, so
  // the returned function does not depend on the state staying alive.
  if (state.launch_desktop) return state.launch_desktop;
  return [home = state.context->home.root()](const fs::path& session, std::uint64_t wait_ms,
                                             bool visible) {
    return ub::ensure_desktop_running(session, wait_ms, visible, home);
  };
}

// with_params supplies the decoded record, so the defaults for visible and wait_ready_ms are
// already in place.
mcp::CallOutcome run_launch(ToolLaunchDesktopParams params, mcp::RequestContext& context,
                            ZorvMcpServer& server) {
  if (!peer_on_this_machine(context)) {
    ub::DesktopLaunchResult refused;
    // Echoes what was asked for; the other fields keep the record's defaults.
    refused.visible = params.visible;
    refused.message = std::string(kNotLocal);
    json::Value out = ub::to_json(refused);
    // Added to the JSON after conversion, next to the message, so callers can test for the same
    // code the other tools use.
    out["error_code"] = "unauthorized";
    return structured_tool_result(to_protocol(out));
  }
  const McpState& state = server.state();
  const auto client = bridge_client_for_state(state);
  // The launcher gets the client's own session path, so it waits on the very file that later
  // commands are sent through.
  const ub::DesktopLaunchResult result =
      launch_for(state)(client.session_path(), params.wait_ready_ms, params.visible);
  return structured_tool_result(to_protocol(ub::to_json(result)));
}

// The model status and the memory totals the dashboard shows, as the model status tool counts them.
mcp::CallOutcome run_dashboard(const std::optional<Json>&, mcp::RequestContext&,
                               app::CallTelemetry&, ZorvMcpServer& server) {
  const auto& context = *server.state().context;
  const models::ModelStatusWithTotals totals =
      models::model_status_with_totals(context.model_config, context.db);
  const std::uint64_t chunks = totals.total_chunks;
  const std::uint64_t vectors = totals.total_vectors;
  const std::uint64_t dim = totals.vec_dim;
  // Parsed into a value because it is used twice: whole, as the model part of the result, and by
  // key for the sentence.
  Json model = Json::parse(models::active_model_status_json(totals.model));
  // A key that is missing, null or not a string becomes "unknown", so the sentence can be
  // formatted whatever the status holds.
  auto text_of = [&model](const char* key) {
    const auto it = model.find(key);
    return it != model.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
  };
  // model is copied, not moved, since text_of holds a reference to it and still reads it for the
  // sentence below.
  Json dashboard{{"model", model},
                 {"resource_uri", std::string(kDashboardUri)},
                 {"total_chunks", chunks},
                 {"total_vectors", vectors},
                 {"vec_dim", dim}};
  // Plain text for clients that do not show structured content. With 120 chunks, 118 vectors and
  // dimension 384 it ends in "chunks=120, vectors=118 (384d).".
  const std::string sentence =
      fmt::format("Zorv Dashboard ready: model='{}' ({}), chunks={}, vectors={} ({}d).",
                  text_of("model_name"), text_of("device"), chunks, vectors, dim);
  return Json{{"content", Json::array({Json{{"text", sentence}, {"type", "text"}}})},
              {"isError", false},
              {"structuredContent", std::move(dashboard)}};
}

// For tools that take no parameters: the input schema is that of an empty object. output may be
// null, as it is for the dashboard, when no result schema is declared.
ToolListing plain_listing(std::string name, std::string description,
                          std::shared_ptr<const Json> output) {
  return ToolListing{std::move(name), std::move(description),
                     std::make_shared<const Json>(record_kit::empty_input_schema()),
                     std::move(output), std::nullopt};
}

}  // namespace

// Text that does not parse as an IP address gives false, so an empty address or a host name counts
// as remote. The name "localhost" is not resolved.
bool is_loopback_peer(std::string_view address) {
  std::string_view a = address;
  // "[::1]" has five characters and becomes "::1". The size test comes first, so front() and
  // back() are not called on an empty view and size() - 2 cannot wrap around.
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  const auto ip = platform::parse_ip_text(a);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->v4) return b[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kV6Loopback) return true;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  return mapped && b[12] == 127;
}

// The first source that applies wins. The override and the environment variable are returned
// without asking whether the file exists, because they state a choice; the project's file is taken
// only when it is there, so a project without one falls through to the home.
fs::path ui_bridge_session_file(const McpState& state) {
  if (state.ui_bridge_session_override) return *state.ui_bridge_session_override;
  if (const char* env = std::getenv(ub::kSessionPathEnv.data()); env != nullptr) {
    // A variable holding only white space counts as unset. The trimmed view points into the
    // environment's own text, so it is copied into a string before the path is made.
    const std::string_view trimmed = util::trim_unicode_whitespace(env);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (state.context->default_project_root) {
    // Only the project's own `.zorv` as a real folder, as for its store: one that links
    // elsewhere may lead to another desktop's session, which a launch clears when stale.
    const fs::path folder = *state.context->default_project_root / ".zorv";
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a folder is not a directory here.
    // With the error_code overload a missing folder is simply not a directory, and nothing is
    // thrown.
    if (fs::is_directory(fs::symlink_status(folder, ec))) {
      fs::path candidate = folder / ub::kSessionFileName;
      if (ub::session_path_exists(candidate)) return candidate;
    }
  }
  // The user's default home holds another desktop's session unless it is this server's home:
  // a server started on another home drives, and starts, its own home's window only.
  const fs::path& home = state.context->home.root();
  std::optional<fs::path> user_home = platform::user_home_dir();
  if (user_home) {
    std::error_code ec;
    // equivalent compares the file system entries, so two spellings of one folder match. If either
    // is missing or cannot be read, ec is set and the user's home is dropped as well. ec is read
    // after the call, which the order of the || guarantees.
    if (!fs::equivalent(*user_home / ".zorv", home, ec) || ec) user_home.reset();
  }
  return ub::ui_bridge_session_path(home, user_home);
}

// The session file is looked up anew for each client, so a changed environment or a new project
// file takes effect on the next call. A client already built keeps its path.
ub::UiBridgeClient bridge_client_for_state(const McpState& state) {
  return ub::build_bridge_http_client(ui_bridge_session_file(state));
}

ub::UiResponse send_ui_bridge_command(const McpState& state, std::string_view tool_name,
                                      const ub::UiCommand& command,
                                      app::CallTelemetry& call_telemetry) {
  // One client serves the first send, the launch and the second send, so all three use the same
  // session path even if the lookup would answer differently once a desktop is up.
  const auto client = bridge_client_for_state(state);
  ub::UiResponse reply = ub::send_ui_command(client, command);
  // Only this error leads to a second send. After any other failure the command is not repeated,
  // so a click or fill is not sent twice on an unclear outcome.
  const bool offline = !reply.ok && reply.error_code && *reply.error_code == "desktop_offline";
  // Ping is left out because it asks whether a desktop is there, and starting one would change the
  // answer.
  if (offline && !ub::auto_launch_disabled() && !std::holds_alternative<ub::PingCommand>(command)) {
    const auto launch = launch_for(state);
    // Only a request to focus the window starts it visibly; for other commands it starts hidden,
    // in keeping with their promise not to steal focus.
    const bool visible = std::holds_alternative<ub::FocusWindowCommand>(command);
    const ub::DesktopLaunchResult launched = launch(client.session_path(), kLaunchWaitMs, visible);
    // Both flags are needed: a desktop that started but was not ready within the wait gets no
    // second send. The first reply then stands, so the caller still sees desktop_offline. A
    // command is sent at most twice.
    if (launched.ok && launched.ready) reply = ub::send_ui_command(client, command);
  }
  // Judged on the final reply: an offline first try followed by a good second one is recorded as a
  // success, with no warning in the log.
  if (reply.ok) {
    auto event =
        telemetry::new_telemetry_event(std::string(tool_name), std::string(kUiAgentId), "ok");
    event.duration_ms = reply.latency_ms;  // the bridge's round trip, not the whole call
    // note() hands back the recorded entry, and clearing its flag keeps the latency set above as
    // the event's duration.
    call_telemetry.note(std::move(event), state.context->default_project_root).stamp_duration =
        false;
  } else {
    // error_code is null when the reply has none. The result of the log write is dropped on
    // purpose, so a log that cannot be written does not change what the caller gets.
    Json detail{{"error_code", reply.error_code ? Json(*reply.error_code) : Json()},
                {"latency_ms", reply.latency_ms}};
    (void)mcp_log::append_mcp_log(
        state.context->home, mcp_log::McpLogLevel::Warn, "ui_bridge", std::string(tool_name),
        reply.error_message.value_or("UI bridge command failed"), std::move(detail));
  }
  return reply;
}

void register_ui_tools(ToolTable& tools) {
  // Marks a route as a window tool. The probe, the launcher and the dashboard call add_route
  // directly and so do not get the mark.
  auto ui = [&tools](ToolListing listing_in, CallEntry call) {
    add_route(tools, std::move(listing_in), std::move(call)).ui = true;
  };
  ui(plain_listing("ui_get_state",
                   "Reads the live Zorv Desktop UI snapshot (active tab, theme, wizard/drawer "
                   "state, focused vs. unfocused window state, target count) without stealing "
                   "focus. Fails fast (<500ms) with `desktop_offline` if closed.",
                   ui_response_schema()),
     ui_call("ui_get_state", fixed<ub::GetStateCommand>()));
  // The record type named in the listing has to be the one given to from_params, since the first
  // describes the input to clients and the second decodes it.
  ui(listing<UiListTargetsParams>(
         "ui_list_targets",
         "Lists semantic `[data-zorv-id]` UI controls in Zorv Desktop (optionally filtered by "
         "`filter` or `tab`) without stealing focus. Example: {\"tab\":\"settings\"}",
         ui_response_schema()),
     ui_call("ui_list_targets", from_params<UiListTargetsParams>([](UiListTargetsParams p) {
               return ub::UiCommand{ub::ListTargetsCommand{std::move(p.filter), std::move(p.tab)}};
             })));
  // The tab names are formatted in at registration, so the description follows the page's tab
  // list.
  ui(listing<UiNavigateParams>(
         "ui_navigate",
         fmt::format("Navigates Zorv Desktop to a tab ({}) via direct state mutation and "
                     "non-blocking AgentCursorOverlay without stealing focus.",
                     code_tab_list()),
         ui_response_schema()),
     ui_call("ui_navigate", from_params<UiNavigateParams>([](UiNavigateParams p) {
               return ub::UiCommand{ub::NavigateCommand{std::move(p.tab)}};
             })));
  ui(listing<UiClickParams>(
         "ui_click",
         "Invokes a semantic `[data-zorv-id]` control in Zorv Desktop via direct state mutation "
         "+ virtual cursor overlay ripple (works focused or unfocused, zero OS mouse hijacking).",
         ui_response_schema()),
     ui_call("ui_click", from_params<UiClickParams>([](UiClickParams p) {
               return ub::UiCommand{ub::ClickCommand{std::move(p.target_id)}};
             })));
  ui(listing<UiFillParams>(
         "ui_fill",
         "Sets the value of a `[data-zorv-id]` input/select control directly in Zorv Desktop "
         "(works focused or unfocused, zero OS keyboard simulation).",
         ui_response_schema()),
     ui_call("ui_fill", from_params<UiFillParams>([](UiFillParams p) {
               // The strings are moved out of the record, which is not used again; the flag is
               // simply copied.
               return ub::UiCommand{
                   ub::FillCommand{std::move(p.target_id), std::move(p.value), p.submit}};
             })));
  ui(listing<UiHighlightNodeParams>(
         "ui_highlight_node",
         "Highlights a satellite/lobe node in the Zorv Desktop UI and displays a non-blocking "
         "AgentCursorOverlay ring + badge without stealing focus.",
         ui_response_schema()),
     ui_call("ui_highlight_node", from_params<UiHighlightNodeParams>([](UiHighlightNodeParams p) {
               return ub::UiCommand{ub::HighlightNodeCommand{std::move(p.node_id),
                                                             std::move(p.label), p.duration_ms}};
             })));
  ui(listing<UiCaptureViewParams>(
         "ui_capture_view",
         "Captures structured UI state, active view metrics, and visible `[data-zorv-id]` "
         "element geometry from Zorv Desktop without stealing focus.",
         ui_response_schema()),
     ui_call("ui_capture_view", from_params<UiCaptureViewParams>([](UiCaptureViewParams p) {
               return ub::UiCommand{ub::CaptureViewCommand{p.include_targets}};
             })));
  // Takes no arguments, and is the one command whose automatic launch opens a visible window.
  ui(plain_listing("ui_focus_window",
                   "Explicit opt-in only: brings the Zorv Desktop window to foreground and "
                   "focuses it when the user explicitly requests seeing the window.",
                   ui_response_schema()),
     ui_call("ui_focus_window", fixed<ub::FocusWindowCommand>()));

  // run_probe already has the signature of a call entry, so it goes in as a plain function pointer
  // and bypasses ui_call along with its automatic launch.
  add_route(tools,
            plain_listing("tool_probe_ui_bridge",
                          "Runs a live non-destructive round-trip ping + ui_get_state check over "
                          "the authenticated localhost UI bridge (reports latency and focused "
                          "vs. unfocused responsiveness).",
                          probe_schema()),
            &run_probe);
  // run_launch takes a decoded record as its first parameter, so with_params adapts it to the
  // entry signature.
  add_route(tools,
            listing<ToolLaunchDesktopParams>(
                "tool_launch_desktop",
                "Starts zorv-desktop.exe if not running (default: --hidden-tray at 0% GPU; pass "
                "visible=true to show window) and waits until the loopback UI bridge is ready.",
                launch_schema()),
            with_params<ToolLaunchDesktopParams>(&run_launch));
  // No output schema is declared. add_route returns the new entry, and the dashboard's metadata is
  // set on its listing right away through that reference.
  add_route(tools,
            plain_listing("open_zorv_dashboard",
                          "Opens the interactive Zorv Mindspan MCP App dashboard (Active Model "
                          "HUD, Saved Memory Explorer, Live Trace Log) inside Vovoreroder's "
                          "side pane or sidebar.",
                          nullptr),
            &run_dashboard)
      .listing.meta = dashboard_tool_meta();
}

}  // namespace zorv::handler
