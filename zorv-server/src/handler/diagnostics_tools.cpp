/*
 * Answers the two diagnostic tools, tool_get_config and tool_self_diagnose, and supplies the
 * endpoint, bridge-file and settings checks they draw on. The registration at the end ties each
 * tool's listing to its handler; the handlers take the server state, gather what is asked and
 * return one structured JSON result. The network settings are the common input, but failure is
 * treated in two ways: the reporting functions fall back to a substitute address, while the wiring
 * function returns a reason and no endpoint. The parameter record has to be described before the
 * registration, whose templates read that description.
 */
#include "handler/diagnostics_tools.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/settings_files.hpp"
#include "diagnostics/diagnostic_records.hpp"
#include "diagnostics/model_config_view.hpp"
#include "diagnostics/self_diagnostics.hpp"
#include "diagnostics/settings_check.hpp"
#include "diagnostics/ui_bridge_port.hpp"
#include "handler/tool_entry.hpp"
#include "handler/ui_tools.hpp"
#include "https/network_config.hpp"
#include "https/tls_material.hpp"
#include "models/model_config.hpp"
#include "record_kit/record.hpp"
#include "storage/settings_store.hpp"
#include "ui_prefs/persistence.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"

namespace zorv::handler {

// Arguments of tool_self_diagnose. An omitted path stays empty here, so the handler can tell "not
// given" from a given one.
struct ToolSelfDiagnoseParams {
  bool deep = true;
  std::optional<std::string> user_home;
  std::optional<std::string> project_root;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// The default of `deep` is stated here and in the struct's own initialiser, and the two must
// agree: this one governs decoded calls, the other a plainly constructed value.
ZORV_RECORD(handler::ToolSelfDiagnoseParams, "ToolSelfDiagnoseParams",
            defaulted("deep", &R::deep, true,
                      "Run deep live probe & reranker sanity check (default: true)."),
            path_field(optional("user_home", &R::user_home,
                                "Optional user home override for harness audit.")),
            path_field(optional("project_root", &R::project_root,
                                "Optional project root override.")));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

using diagnostics::SelfDiagnoseResult;

// The bind address and port in force: the server's own rule, so that what is reported and
// wired is what it binds (a network.json that cannot be used leaves it on 127.0.0.1).
https::NetworkConfig effective_network_config(const core::HomeLayout& home) {
  // Any load failure ends here and the error itself is dropped, so callers always get an address
  // and cannot tell that it is the substitute. Code that must know the difference loads the
  // settings itself, as https_wiring_endpoint does.
  if (auto loaded = https::load_network_config(home)) return *loaded;
  return https::unreadable_network_config_fallback();
}

// Has the raw route signature because the tool takes no parameters: whatever arguments arrive are
// ignored, not rejected.
mcp::CallOutcome run_get_config(const std::optional<Json>&, mcp::RequestContext&,
                                app::CallTelemetry&, ZorvMcpServer& server) {
  return structured_tool_result(server_config_report(server.state()));
}

mcp::CallOutcome run_self_diagnose(ToolSelfDiagnoseParams params, ZorvMcpServer& server) {
  // The call's project root never touches the shared state.
  McpState run_state = server.state();
  // `run_state` is a copy, and only its context pointer is replaced, by a context carrying the
  // resolved root. Assigning into the server's own state instead would change the default root for
  // other calls too.
  run_state.context = run_state.context->with_default_project_root(
      app::resolve_project_root(*run_state.context, params.project_root));
  std::optional<std::filesystem::path> user_home;
  // A home made only of whitespace, such as "  ", counts as not given. Without this test it would
  // become a real path and the audit would look there.
  if (params.user_home && !util::trim_unicode_whitespace(*params.user_home).empty()) {
    user_home = std::filesystem::path(*params.user_home);
  }
  // Taken from the server's live table, so the run examines the tools as they are announced. An
  // empty description becomes nullopt and a missing schema becomes JSON null, which keeps "absent"
  // visible to the checks.
  std::vector<diagnostics::ToolInfo> tools;
  for (const auto& [name, route] : server.tools()) {
    const auto& l = route.listing;
    tools.push_back({name, l.description.empty() ? std::nullopt : std::optional(l.description),
                     l.input_schema ? *l.input_schema : Json()});
  }
  const SelfDiagnoseResult result = run_self_diagnostics(run_state, tools, params.deep, user_home);
  return structured_tool_result(record_kit::write_record(result));
}

}  // namespace

// The report and the self-diagnosis both get the path through this function, so they name the same
// file for the same state.
std::filesystem::path bridge_session_file(const McpState& state) {
  return ui_bridge_session_file(state);
}

// Translates the server state into the target the diagnostics module works on, so that module
// needs no knowledge of McpState. The project root is read from the state as it stands; a caller
// with its own root must put it there first.
diagnostics::SelfDiagnoseResult run_self_diagnostics(
    const McpState& state, const std::vector<diagnostics::ToolInfo>& tools, bool deep,
    const std::optional<std::filesystem::path>& user_home) {
  // `db` is a borrowed pointer owned through the state's context, so the state must stay alive for
  // the whole run. The model configuration is read once, here, and the run works from that
  // reading.
  const diagnostics::SelfDiagnosticsTarget target{
      .home = state.context->home,
      .project_root = state.context->default_project_root,
      .bridge_session_file = bridge_session_file(state),
      .mcp_mode = state.mcp_mode,
      .known_tools = known_tools(),
      .db = state.context->db.get(),
      .model_config = state.context->model_config->read(),
      .services = state.diagnostics,
  };
  return diagnostics::run_self_diagnostics(target, tools, deep, user_home);
}

// Builds one reader per settings file and hands the list to check_settings_files. A reader has the
// file's name, a function that returns the problem text or nothing, and a function that says what
// is used in the file's place. A further settings file needs one more reader here.
diagnostics::DiagnosticCheck settings_files_check(const core::HomeLayout& home) {
  const auto text_problem = [](const std::filesystem::path& file,
                               auto&& parse) -> std::optional<std::string> {
    // Reading and parsing fail with different wording: an unreadable file gives the read error's
    // message, a readable one with bad content gives the parser's error through
    // settings_text_problem. Nullopt means both steps passed.
    auto text = util::read_file(file);
    if (!text) return text.error().message();
    if (auto parsed = parse(*text); !parsed) return core::settings_text_problem(parsed.error());
    return std::nullopt;
  };
  std::vector<diagnostics::SettingsFileReader> readers;
  // What the server binds in place of a network.json that cannot be used: never the wider
  // default address.
  readers.push_back({"network.json",
                     [text_problem](const std::filesystem::path& f) {
                       // Parsing alone is not enough for this file: a well-formed text whose bind
                       // address validate_bind_ip refuses is reported as a problem too.
                       return text_problem(f, [](std::string_view t) -> Status {
                         auto c = https::parse_network_config(t);
                         if (!c) return fail(c.error());
                         return https::validate_bind_ip(c->bind_ip);
                       });
                     },
                     [] {
                       const auto fallback = https::unreadable_network_config_fallback();
                       return fmt::format("{}:{} (this machine only)", fallback.bind_ip.to_string(),
                                          fallback.port);
                     }});
  // The check the start applies to the settings database's copy, to say what stands in.
  const auto stored_stand_in = [&home](std::string_view key, auto&& parse, std::string_view stored,
                                       std::string_view defaults) {
    // Wraps the parser as a text check, so the stored copy is judged by the same parser as the
    // file. `home` is captured by reference, so the readers holding this lambda must not outlive
    // the call.
    const core::SettingsTextCheck check =
        [parse](std::string_view t) -> std::optional<std::string> {
      if (auto parsed = parse(t); !parsed) return parsed.error().message();
      return std::nullopt;
    };
    return std::string(
        core::settings_stand_in(storage::get_app_setting(home, key), check, stored, defaults));
  };
  // One lambda serves both as the file's parser and as the stored copy's check, so the two cannot
  // drift apart.
  const auto parse_models = [](std::string_view t) { return models::parse_model_config_text(t); };
  const auto parse_prefs = [](std::string_view t) { return ui_prefs::decode_ui_prefs_text(t); };
  readers.push_back({"models.json",
                     [text_problem, parse_models](const std::filesystem::path& f) {
                       return text_problem(f, parse_models);
                     },
                     [stored_stand_in, parse_models] {
                       return stored_stand_in(models::kModelsConfigSetting, parse_models,
                                              models::kModelConfigStoredInstead,
                                              models::kModelConfigDefaultsInstead);
                     }});
  readers.push_back({std::string(ui_prefs::kUiPrefsFileName),
                     [text_problem, parse_prefs](const std::filesystem::path& f) {
                       return text_problem(f, parse_prefs);
                     },
                     [stored_stand_in, parse_prefs] {
                       return stored_stand_in(ui_prefs::kUiPrefsSettingKey, parse_prefs,
                                              ui_prefs::kUiPrefsStoredInstead,
                                              ui_prefs::kUiPrefsDefaultsInstead);
                     }});
  return diagnostics::check_settings_files(home, readers);
}

// Tests in order: the network file exists, it loads, then the certificate and CA exist. Each
// failure returns its own reason, and the order matters because the leaf certificate's name is
// derived from the loaded bind address.
std::expected<HttpsWiringEndpoint, std::string> https_wiring_endpoint(
    const core::HomeLayout& home) {
  constexpr std::string_view kStartOnce =
      "no entry was written. Start zorv-desktop on this home once (scripts/run.sh), then wire "
      "again";
  const auto network_file = home.network_config_path();
  // The link itself is tested, not its target, so a dangling link counts as present. It then fails
  // at the load, where the message can tell the user to leave the link alone.
  if (!util::path_exists_no_follow(network_file)) {
    return std::unexpected(fmt::format(
        "zorv-desktop has not started on this home yet: its HTTPS server writes {} (the address "
        "it listens on) and the certificate agents must trust when it first listens; {}",
        network_file.string(), kStartOnce));
  }
  auto network = https::load_network_config(home);
  if (!network) {
    return std::unexpected(fmt::format(
        "{} cannot be read ({}): the server will listen on 127.0.0.1 instead and {}; {}",
        network_file.string(), network.error().message(),
        core::is_settings_link(network_file) ? "leave the link as it is" : "write a new file",
        kStartOnce));
  }
  const auto certs = home.certs_dir();
  // The file name follows the current bind address. If the address was edited since the
  // certificate was written, the name changes with it, and a missing file is reported instead of
  // wiring an agent to an address without a certificate.
  const auto leaf = certs / (https::wildcard_dns_host(network->bind_ip) + ".pem");
  const auto ca = certs / "zorv-local-ca.pem";
  for (const auto& needed : {leaf, ca}) {
    if (!util::path_exists_no_follow(needed)) {
      return std::unexpected(fmt::format(
          "the server's certificate for {} and its CA are not there yet ({} is missing); {}",
          network->bind_ip.to_string(), needed.string(), kStartOnce));
    }
  }
  // The error-code overload keeps canonical() from throwing. If resolving fails, the unresolved
  // path is returned, since the file was found just above.
  std::error_code ec;
  auto ca_path = std::filesystem::canonical(ca, ec);
  return HttpsWiringEndpoint{
      fmt::format("https://{}:{}/mcp", network->bind_ip.url_host(), network->port),
      ec ? ca : ca_path};
}

// Uses the wildcard DNS name as host, where mcp_address_endpoint_url uses the bind address; port
// and path are the same.
std::string mcp_endpoint_url(const core::HomeLayout& home) {
  const auto network = effective_network_config(home);
  return fmt::format("https://{}:{}/mcp", https::wildcard_dns_host(network.bind_ip), network.port);
}

std::string mcp_address_endpoint_url(const core::HomeLayout& home) {
  const auto network = effective_network_config(home);
  return fmt::format("https://{}:{}/mcp", network.bind_ip.url_host(), network.port);
}

Json server_config_report(const McpState& state) {
  const auto network = effective_network_config(state.context->home);
  const auto model = diagnostics::model_config_view(state.context->model_config->read());
  const auto session = bridge_session_file(state);
  // A missing default project root is written as null, so the key is present either way.
  // `https_url` is built like mcp_endpoint_url, from the settings already loaded above.
  return Json{
      {"default_project_root", state.context->default_project_root
                                   ? Json(error::lossy_path(*state.context->default_project_root))
                                   : Json()},
      {"https_url",
       fmt::format("https://{}:{}/mcp", https::wildcard_dns_host(network.bind_ip), network.port)},
      {"mcp_mode", std::string(records::mcp_mode_name(state.mcp_mode))},
      {"model_mode", model.mode_json},
      {"transport", state.transport},
      {"ui_bridge_session_path", error::lossy_path(session)},
      {"zorv_home", error::lossy_path(state.context->home.root())}};
}

void register_diagnostics_tools(ToolTable& tools) {
  // This listing is put together by hand because there is no parameter record to derive it from;
  // the input schema is the empty one and the output schema leaves the JSON free.
  add_route(tools,
            ToolListing{"tool_get_config",
                        fmt::format("Headless runtime status: active MCP mode, ZORV_HOME, model "
                                    "config, and HTTPS {} endpoint config.",
                                    https::kWildcardDnsDomain),
                        std::make_shared<const Json>(record_kit::empty_input_schema()),
                        record_kit::free_json_output_schema(), std::nullopt},
            &run_get_config);
  // The parameter type appears in both `listing` and `with_params` and must be the same, or the
  // announced schema would differ from what is decoded.
  add_route(tools,
            listing<ToolSelfDiagnoseParams>(
                "tool_self_diagnose",
                "Runs Zorv MCP self-diagnostics across protocol/tool schemas, loopback UI bridge, "
                "Qt/Qt WebEngine runtime flags, SQLite/RAG health, and AI harness configs. "
                "Example: {\"deep\":true}",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<SelfDiagnoseResult>::type_info())),
            with_params<ToolSelfDiagnoseParams>(&run_self_diagnose));
}

}  // namespace zorv::handler
