#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/service_context.hpp"
#include "bundle/export.hpp"
#include "bundle/import.hpp"
#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "compute/gpu_probe.hpp"
#include "core/home_layout.hpp"
#include "desktop_state.hpp"
#include "models/live_model_config.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "record_kit/record.hpp"
#include "storage/maintenance.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ExportBundleArgs {
  std::string output_path;
  std::optional<std::string> passphrase;
  std::optional<bool> include_db;
  std::optional<bool> pq2fa;
  std::optional<std::string> pq_key_path;
};

struct ImportBundleArgs {
  std::string bundle_path;
  std::optional<std::string> passphrase;
  std::optional<std::string> pq_key_path;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ExportBundleArgs, required("outputPath", &R::output_path),
                  optional("passphrase", &R::passphrase), optional("includeDb", &R::include_db),
                  optional("pq2fa", &R::pq2fa), optional("pqKeyPath", &R::pq_key_path));

ZORV_COMMAND_ARGS(desktop::commands::ImportBundleArgs, required("bundlePath", &R::bundle_path),
                  optional("passphrase", &R::passphrase), optional("pqKeyPath", &R::pq_key_path));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> user_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const fs::path path(std::string(util::trim_unicode_whitespace(*text)));
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : canonical;
}

// Not trimmed: a passphrase of spaces is a passphrase; only the empty text counts as none.
std::optional<std::string> passphrase_arg(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

namespace {

// The key was sent, so its refusal says what is wrong with the path, not that it is missing.
std::string not_absolute(std::string_view what, const std::string& text) {
  return fmt::format("{} '{}' must be an absolute path", what,
                     std::string(util::trim_unicode_whitespace(text)));
}

}  // namespace

CommandResult export_bundle(DesktopState& state, ExportBundleArgs args) {
  const auto output = user_path(args.output_path);
  if (!output) return refuse(not_absolute("Bundle output path", args.output_path));
  bundle::BundleExportOptions options;
  options.passphrase = passphrase_arg(args.passphrase);
  options.include_db = args.include_db.value_or(true);
  options.pq_two_factor = args.pq2fa.value_or(false);
  options.pq_keyfile_path = user_path(args.pq_key_path);
  // Without a passphrase the bundle is sealed to this machine: an export is never bare.
  options.native_seal = !options.passphrase;
  auto report = bundle::export_portable_bundle(state.home, *output, options);
  if (!report) return fail(report.error());
  return record_kit::write_record_ordered(*report);
}

CommandResult import_bundle(DesktopState& state, ImportBundleArgs args) {
  const auto bundle_path = user_path(args.bundle_path);
  if (!bundle_path) return refuse(not_absolute("Bundle path", args.bundle_path));
  auto report = bundle::import_portable_bundle(
      state.home, *bundle_path, passphrase_arg(args.passphrase), user_path(args.pq_key_path));
  if (!report) return fail(report.error());
  if (auto layout = core::init_home_layout(state.home); !layout) {
    return fail(layout.error());
  }
  auto profile = compute::refresh_machine_profile(state.home);
  if (!profile) return fail(profile.error());
  // The restored model configuration is the one in force from now on, as the next start would
  // have it; the engines loaded for the one before are dropped.
  {
    auto lock = models::lock_model_config_updates();
    if (models::reload_live_config(state.home, *context_of(state).model_config)) {
      (void)models::unload_idle_models(0, true);
    }
  }
  // Restored preferences that do not load leave the window's preferences as they are. Loading
  // them publishes their runtime budget; the open databases take its cache sizes at once, as
  // after a change in the window.
  if (auto prefs = ui_prefs::init_ui_prefs(state.home, *profile)) {
    state.ui_prefs->replace(std::move(*prefs));
    (void)storage::retune_all_db_caches(router_of(state));
  }
  // The restored memory and skills brought into the databases and the brain view.
  refresh_memory(state);
  return record_kit::write_record_ordered(*report);
}

constinit const CommandRoute route::export_bundle =
    with_args<ExportBundleArgs, commands::export_bundle>;
constinit const CommandRoute route::import_bundle =
    with_args<ImportBundleArgs, commands::import_bundle>;

}  // namespace zorv::desktop::commands
