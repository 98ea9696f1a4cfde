#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bundle/export.hpp"
#include "bundle/import.hpp"
#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "compute/gpu_probe.hpp"
#include "core/home_layout.hpp"
#include "desktop_state.hpp"
#include "record_kit/record.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> text_arg(const json::Value& args, std::string_view key) {
  const auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  return it->get<std::string>();
}

// A path the user picked: trimmed, and used only when absolute, as its canonical form (links
// of the part that exists resolved), so that a relative path never lands somewhere depending
// on the program's working folder.
std::optional<fs::path> user_path(const json::Value& args, std::string_view key) {
  auto text = text_arg(args, key);
  if (!text) return std::nullopt;
  const fs::path path(std::string(util::trim_unicode_whitespace(*text)));
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : canonical;
}

// Not trimmed: a passphrase of spaces is a passphrase; only the empty text counts as none.
std::optional<std::string> passphrase_arg(const json::Value& args) {
  auto text = text_arg(args, "passphrase");
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

CommandResult export_bundle(DesktopState& state, const json::Value& args) {
  const auto output = user_path(args, "outputPath");
  if (!output) return std::unexpected(missing_key_error("export_bundle", "outputPath"));
  bundle::BundleExportOptions options;
  options.passphrase = passphrase_arg(args);
  options.include_db = args.value("includeDb", true);
  options.pq_two_factor = args.value("pq2fa", false);
  options.pq_keyfile_path = user_path(args, "pqKeyPath");
  // Without a passphrase the bundle is sealed to this machine: an export is never bare.
  options.native_seal = !options.passphrase;
  auto report = bundle::export_portable_bundle(state.home, *output, options);
  if (!report) return std::unexpected(report.error().message());
  return record_kit::write_record_ordered(*report);
}

CommandResult import_bundle(DesktopState& state, const json::Value& args) {
  const auto bundle_path = user_path(args, "bundlePath");
  if (!bundle_path) return std::unexpected(missing_key_error("import_bundle", "bundlePath"));
  auto report = bundle::import_portable_bundle(state.home, *bundle_path, passphrase_arg(args),
                                               user_path(args, "pqKeyPath"));
  if (!report) return std::unexpected(report.error().message());
  if (auto layout = core::init_home_layout(state.home); !layout) {
    return std::unexpected(layout.error().message());
  }
  auto profile = compute::refresh_machine_profile(state.home);
  if (!profile) return std::unexpected(profile.error().message());
  // Restored preferences that do not load leave the window's preferences as they are.
  if (auto prefs = ui_prefs::init_ui_prefs(state.home, *profile)) {
    state.ui_prefs->replace(std::move(*prefs));
  }
  // The restored memory and skills brought into the databases and the brain view.
  refresh_memory(state);
  return record_kit::write_record_ordered(*report);
}

}  // namespace zorv::desktop::commands
