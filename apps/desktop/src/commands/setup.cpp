/*
 * Gathers everything the window needs to open into one JSON record, and stores the two things it
 * later sends back: its session and the dismissal of the missing-model notice. The start-up
 * handler works in dependency order: the machine profile comes first because capacity, model
 * configuration and model suggestions are computed from it. Most parts end the command with their
 * error when they fail, so no half-filled record is sent, but the session and the pending
 * downloads fall back to defaults. Parts whose owners produce only JSON are carried through
 * unchanged in a small wrapper type.
 */
#include <chrono>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "autostart/autostart.hpp"
#include "bundle/manifest.hpp"
#include "commands/bodies.hpp"
#include "compute/gpu_probe.hpp"
#include "compute/runtime_budget.hpp"
#include "desktop_state.hpp"
#include "git_memory/audit.hpp"
#include "harnesses/wiring.hpp"
#include "models/catalog/model_catalog.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/model_config.hpp"
#include "policy/auto_tune.hpp"
#include "record_kit/record.hpp"
#include "storage/db_router.hpp"
#include "storage/settings_store.hpp"
#include "storage/shared_db.hpp"
#include "telemetry/bridge.hpp"
#include "telemetry/registry_refresh.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/time.hpp"
#include "zorv_version.hpp"

namespace zorv::desktop::commands {
namespace {

// The window's session record, read as the stored one is.
record_kit::DecodeStatus decode_session_arg(const util::Json& v, storage::UiSessionState& out) {
  if (!v.is_object()) return record_kit::invalid_type(v, "struct UiSessionState");
  auto session = storage::ui_session_state_from_value(json::Value(v));
  if (!session) return std::unexpected(session.error().text());
  // Reached only after a successful parse, so a refused session leaves out untouched.
  out = std::move(*session);
  return {};
}

}  // namespace

// The arguments of the commands below, in the order they are checked.
struct SaveUiSessionCmdArgs {
  storage::UiSessionState session;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::SaveUiSessionCmdArgs,
                  decoded_by(required("session", &R::session),
                             &desktop::commands::decode_session_arg));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {
namespace {

// A part of the start-up record that its owner writes only as JSON (in its own key order).
struct OwnerJson {
  json::Value value;
};

// Everything the window shows when it opens, in the order the page reads it.
struct BootstrapState {
  std::string app_version;
  std::string zorv_home;
  OwnerJson ui_prefs;
  OwnerJson network;
  OwnerJson machine_profile;
  policy::AutoTuneProfile capacity;
  OwnerJson model_config;
  models::InstalledModelsReport installed_models;
  OwnerJson download_suggestions;
  autostart::StartupStatus startup_status;
  git_memory::GitMemoryAuditReport git_memory;
  std::vector<harnesses::HarnessWireStatus> harnesses;
  std::vector<storage::ProjectRegistration> projects;
  OwnerJson telemetry;
  storage::UiSessionState ui_session;
  std::vector<bundle::PortableModelHint> pending_model_redownload;
};

// The start-up reader and the dismiss command must use the same key, or a dismissed notice would
// come back at the next start.
constexpr std::string_view kPendingRedownloadKey = "pending_model_redownload";

}  // namespace
}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

// This specialisation has to stand before the BootstrapState table, which relies on it for the
// OwnerJson members.
template <>
struct ValueTraits<desktop::commands::OwnerJson> {
  // Any JSON is accepted as it is, so decoding cannot fail; the shape is the owner's concern.
  static DecodeStatus decode(const Json& v, desktop::commands::OwnerJson& out) {
    out.value = json::Value(v);
    return {};
  }
  static Json write(const desktop::commands::OwnerJson& v) { return Json(v.value); }
  // The stored value is returned as it stands, which keeps the owner's key order; write converts
  // it to the other JSON type instead.
  static OrderedJson write_ordered(const desktop::commands::OwnerJson& v) { return v.value; }
  static const SchemaTypeInfo& type_info() { return ValueTraits<Json>::type_info(); }
};

// A member added to the struct reaches the page only if it is listed here too.
ZORV_RECORD(desktop::commands::BootstrapState, "BootstrapState",
            required("app_version", &R::app_version), required("zorv_home", &R::zorv_home),
            required("ui_prefs", &R::ui_prefs), required("network", &R::network),
            required("machine_profile", &R::machine_profile), required("capacity", &R::capacity),
            required("model_config", &R::model_config),
            required("installed_models", &R::installed_models),
            required("download_suggestions", &R::download_suggestions),
            required("startup_status", &R::startup_status), required("git_memory", &R::git_memory),
            required("harnesses", &R::harnesses), required("projects", &R::projects),
            required("telemetry", &R::telemetry), required("ui_session", &R::ui_session),
            required("pending_model_redownload", &R::pending_model_redownload));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {
namespace {

// Folds two possible failures into one result: an error from producing the text is passed on, and
// otherwise the parser's own result, good or bad, is returned.
Result<json::Value> parsed(Result<std::string> text) {
  if (!text) return fail(text.error());
  return json::parse(*text);
}

// The hints a bundle import left for the user; anything else stored there reads as none.
std::vector<bundle::PortableModelHint> pending_redownload(const core::HomeLayout& home) {
  auto text = storage::get_app_setting(home, kPendingRedownloadKey);
  if (!text) {
    // The window then shows no missing models; the reason must still be found somewhere.
    spdlog::warn("Could not read the models pending re-download: {}", text.error().message());
    return {};
  }
  // The outer result says whether the read worked and the inner optional whether the key was ever
  // stored. A missing key is the ordinary case and is not logged.
  if (!*text) return {};
  auto value = json::parse(**text);
  if (!value || !value->is_array()) return {};
  auto hints = record_kit::decode_value<std::vector<bundle::PortableModelHint>>(*value);
  // If the array does not decode as hints, the list is dropped as a whole and the window shows no
  // missing models.
  return hints ? std::move(*hints) : std::vector<bundle::PortableModelHint>{};
}

}  // namespace

CommandResult get_bootstrap_state(DesktopState& state) {
  // The core is dereferenced without a test, so it must be in place before the window asks for
  // this record.
  const auto& core = *state.core;
  const core::HomeLayout& home = state.home;
  BootstrapState out;
  // The preferences are read once and this copy is used throughout, so the values shown to the
  // page and the pulse interval given to telemetry below agree.
  const ui_prefs::UiPrefs prefs = state.ui_prefs->read();
  out.ui_prefs.value = ui_prefs::to_json_value(prefs);
  // With no HTTPS server running in the core, a default-constructed status is reported, so the
  // page still gets a network section.
  const HttpsServerStatus network =
      core.https_server ? core.https_server->status() : HttpsServerStatus{};
  auto network_json = json::parse(network.to_json());
  if (!network_json) return fail(network_json.error());
  out.network.value = std::move(*network_json);

  // The refreshed profile is used by four later steps, so a failure here ends the command before
  // any of them runs.
  auto machine = compute::refresh_machine_profile(home);
  if (!machine) return fail(machine.error());
  auto machine_json = json::parse(compute::machine_profile_json(*machine, -1));
  if (!machine_json) return fail(machine_json.error());
  out.machine_profile.value = std::move(*machine_json);
  out.capacity = policy::build_auto_tune_profile(home, *machine, compute::machine_memory_budget(),
                                                 state.software_renderer.load());

  // The configuration is kept beyond its JSON form because the installed models report further
  // down is built from it.
  auto config = models::load_or_init_model_config(home, *machine);
  if (!config) return fail(config.error());
  // The window form: a stored API key never reaches the page.
  auto config_json = parsed(models::model_config_window_json(*config));
  if (!config_json) return fail(config_json.error());
  out.model_config.value = std::move(*config_json);

  auto suggestions = models::recommend_catalog_models(*machine, home);
  if (!suggestions) return fail(suggestions.error());
  // Setting an array first means that no suggestions reach the page as an empty list and not as
  // null.
  out.download_suggestions.value = json::Value::array();
  for (const auto& r : *suggestions) {
    out.download_suggestions.value.push_back(models::model_recommendation_json(r));
  }

  auto wired = harnesses::list_harness_wire_status(home, std::nullopt, std::nullopt);
  if (!wired) return fail(wired.error());
  out.harnesses = std::move(*wired);

  auto shared = core.context->db->get_shared_store();
  if (!shared) return fail(shared.error());
  auto projects = storage::list_registered_projects(*(*shared)->store);
  if (!projects) return fail(projects.error());
  out.projects = std::move(*projects);

  telemetry::TelemetrySnapshot snapshot;
  // The registry is refreshed before the lock is taken, so the snapshot is built after the refresh
  // and the bridge is not held during it.
  desktop::refresh_agent_registry(home, state.core);
  {
    // The inner block limits the lock to building the snapshot from the shared bridge. The project
    // satellites are added afterwards to the local copy, so other users of the bridge do not wait
    // for that work.
    std::lock_guard lock(core.telemetry_bridge->mutex);
    snapshot = telemetry::build_telemetry_snapshot(core.telemetry_bridge->bridge,
                                                   util::unix_millis_now(), prefs.active_pulse_ms);
  }
  telemetry::add_project_satellites(home.root(), snapshot, telemetry::catalog_project_source());
  out.telemetry.value = telemetry::telemetry_snapshot_to_json(snapshot);

  out.installed_models = models::installed_models_report(home, *config);
  out.startup_status = autostart::get_startup_status(home);
  out.git_memory = git_memory::inspect_git_memory(home);
  auto session = storage::load_ui_session_state(home);
  // A session that cannot be loaded is replaced by the default one, since losing the last view
  // should not keep the window from opening.
  out.ui_session = session ? std::move(*session) : storage::default_ui_session_state();
  out.pending_model_redownload = pending_redownload(home);
  out.app_version = std::string(kVersion);
  out.zorv_home = home.root().string();
  return record_kit::write_record_ordered(out);
}

CommandResult save_ui_session_cmd(DesktopState& state, SaveUiSessionCmdArgs args) {
  if (auto ok = storage::save_ui_session_state(state.home, args.session); !ok) {
    return fail(ok.error());
  }
  // Null stands for success with nothing to report; a failure has already returned above.
  return json::Value(nullptr);
}

CommandResult dismiss_model_redownload_cmd(DesktopState& state) {
  // The key is overwritten with an empty array, not removed. On the next start pending_redownload
  // parses "[]" as a valid array with no items, so the page gets zero hints.
  if (auto ok = storage::set_app_setting(state.home, kPendingRedownloadKey, "[]"); !ok) {
    return fail(ok.error());
  }
  return json::Value(nullptr);
}

constinit const CommandRoute route::dismiss_model_redownload_cmd =
    without_args<commands::dismiss_model_redownload_cmd>;
constinit const CommandRoute route::get_bootstrap_state =
    without_args<commands::get_bootstrap_state>;
constinit const CommandRoute route::save_ui_session_cmd =
    with_args<SaveUiSessionCmdArgs, commands::save_ui_session_cmd>;

}  // namespace zorv::desktop::commands
