/*
 * Serves the window's commands for models already on disk: list them, activate one, go back to
 * light mode, unload them from memory, delete one, and show the active one's status. Activating,
 * deactivating and deleting hand the work to the model code together with the live configuration
 * of the service context, then answer with a new list built from the configuration that the change
 * returned, so the window needs no second request. The status command takes another path: it joins
 * the model totals with a power status worked out from the UI preferences.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/live_model_config.hpp"
#include "models/model_config.hpp"
#include "models/runtime_state/model_status_totals.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "policy/power_policy.hpp"
#include "record_kit/record.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ActivateInstalledModelCmdArgs {
  std::string path;
};

struct DeleteInstalledModelCmdArgs {
  std::string path;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ActivateInstalledModelCmdArgs, required("path", &R::path));

ZORV_COMMAND_ARGS(desktop::commands::DeleteInstalledModelCmdArgs, required("path", &R::path));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

// The window's model status: the runtime status with the memory totals, and the energy state
// it was judged under.
struct ModelStatusOverview {
  models::ActiveModelStatus model;
  std::uint64_t total_chunks = 0;
  std::uint64_t total_vectors = 0;
  std::uint64_t vec_dim = 0;
  policy::PowerStatus power;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_RECORD(desktop::commands::ModelStatusOverview, "ModelStatusOverview",
            required("model", &R::model), uint64_field(required("total_chunks", &R::total_chunks)),
            uint64_field(required("total_vectors", &R::total_vectors)),
            uint64_field(required("vec_dim", &R::vec_dim)), required("power", &R::power));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

// The list is judged against the configuration passed in, so a caller that changed something must
// hand over the configuration as it is after the change.
json::Value report(const core::HomeLayout& home, const models::ModelConfig& config) {
  return record_kit::write_record_ordered(models::installed_models_report(home, config));
}

// The folder the user picked, with its links resolved; a relative one names nothing.
std::optional<fs::path> picked_folder(const std::string& text) {
  const fs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  // canonical succeeds only for a path that exists; a missing or unreadable one is reported
  // through ec, not thrown, and ends as nullopt like a relative one.
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The switch made the stored configuration live before the window is answered.
CommandResult switched(DesktopState& state, Result<models::ModelConfig> config) {
  // A failed switch answers with its error and no list, so the window is never shown a report that
  // suggests the change took place.
  if (!config) return fail(config.error());
  return report(state.home, *config);
}

}  // namespace

CommandResult list_installed_models_cmd(DesktopState& state) {
  auto& app = context_of(state);
  return report(state.home, app.model_config->read());
}

CommandResult activate_installed_model_cmd(DesktopState& state,
                                           ActivateInstalledModelCmdArgs args) {
  auto& app = context_of(state);
  const std::string raw = args.path;
  const auto folder = picked_folder(raw);
  // Relative, missing and unresolvable paths all arrive here as nullopt and share one message,
  // which quotes the text exactly as it was sent.
  if (!folder) {
    return fail(CoreError::model(fmt::format("Model directory does not exist: {}", raw)));
  }
  return switched(state, models::switch_to_installed_model(state.home, *app.model_config, *folder));
}

CommandResult deactivate_active_model_cmd(DesktopState& state) {
  auto& app = context_of(state);
  return switched(state, models::switch_to_light_mode(state.home, *app.model_config));
}

CommandResult unload_model_from_ram_cmd(DesktopState& state) {
  // The result of the unload is ignored: the answer is the current list either way, and the
  // configuration is only read here.
  auto& app = context_of(state);
  (void)models::unload_idle_models(0, true);
  return report(state.home, app.model_config->read());
}

CommandResult delete_installed_model_cmd(DesktopState& state, DeleteInstalledModelCmdArgs args) {
  auto& app = context_of(state);
  // The deletion must succeed before the configuration is reloaded; when it fails, the live
  // configuration is left as it was.
  if (auto removed = models::delete_installed_model(state.home, args.path); !removed) {
    return fail(removed.error());
  }
  // A deletion of the active model deactivated it in the stored configuration.
  return switched(state, models::reload_live_config(state.home, *app.model_config));
}

CommandResult get_active_model_status_cmd(DesktopState& state) {
  auto& app = context_of(state);
  // One read supplies all three preferences below, so the power status is judged on values from
  // the same moment.
  const auto prefs = state.ui_prefs->read();
  ModelStatusOverview out;
  out.power = policy::power_status(prefs.energy_profile, prefs.model_idle_unload_secs,
                                   prefs.pause_backfill_on_battery);
  auto totals = models::model_status_with_totals(app.model_config, app.db);
  // Only the model member is moved out, so the counts in totals can still be read below. The
  // assignment replaces the whole model status, so the two power fields have to be set after it or
  // they would be overwritten.
  out.model = std::move(totals.model);
  // The window gets the profile in effect, which can differ from the one stored in the
  // preferences.
  out.model.energy_profile = std::string(ui_prefs::to_tag(out.power.effective_profile));
  out.model.on_battery = out.power.on_battery;
  out.total_chunks = totals.total_chunks;
  out.total_vectors = totals.total_vectors;
  out.vec_dim = totals.vec_dim;
  return record_kit::write_record_ordered(out);
}

constinit const CommandRoute route::activate_installed_model_cmd =
    with_args<ActivateInstalledModelCmdArgs, commands::activate_installed_model_cmd>;
constinit const CommandRoute route::deactivate_active_model_cmd =
    without_args<commands::deactivate_active_model_cmd>;
constinit const CommandRoute route::delete_installed_model_cmd =
    with_args<DeleteInstalledModelCmdArgs, commands::delete_installed_model_cmd>;
constinit const CommandRoute route::get_active_model_status_cmd =
    without_args<commands::get_active_model_status_cmd>;
constinit const CommandRoute route::list_installed_models_cmd =
    without_args<commands::list_installed_models_cmd>;
constinit const CommandRoute route::unload_model_from_ram_cmd =
    without_args<commands::unload_model_from_ram_cmd>;

}  // namespace zorv::desktop::commands
