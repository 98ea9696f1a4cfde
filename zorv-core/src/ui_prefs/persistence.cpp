#include "ui_prefs/persistence.hpp"

#include <filesystem>
#include <system_error>

#include "core/settings_files.hpp"
#include "storage/settings_store.hpp"
#include "util/files.hpp"

namespace zorv::ui_prefs {

namespace fs = std::filesystem;

namespace {

fs::path prefs_file(const core::HomeLayout& home) {
  return home.root() / kUiPrefsFileName;
}

// True when the file system can report metadata for `path` (links followed).
bool has_metadata(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

using StoredSetting = Result<std::optional<std::string>>;

// The record from the setting already read, else from the file, else the defaults.
Result<UiPrefs> load_from(const core::HomeLayout& home, const StoredSetting& setting) {
  if (setting && *setting) {
    if (auto prefs = decode_ui_prefs_text(**setting)) {
      return normalize_ui_prefs(std::move(*prefs));
    }
  }
  const fs::path file = prefs_file(home);
  if (!has_metadata(file)) return default_ui_prefs();
  auto text = util::read_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto decoded = decode_ui_prefs_text(*text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  UiPrefs prefs = normalize_ui_prefs(std::move(*decoded));
  // The migration is best effort: the record is usable even when it cannot be stored.
  (void)storage::set_app_setting(home, kUiPrefsSettingKey, encode_ui_prefs_pretty(prefs));
  return prefs;
}

// Why a ui_prefs.json text does not read, if it does not.
std::optional<std::string> prefs_text_refusal(std::string_view text) {
  auto decoded = decode_ui_prefs_text(text);
  if (decoded) return std::nullopt;
  return core::settings_text_problem(decoded.error());
}

}  // namespace

Result<UiPrefs> load_ui_prefs(const core::HomeLayout& home) {
  return load_from(home, storage::get_app_setting(home, kUiPrefsSettingKey));
}

bool has_stored_ui_prefs(const core::HomeLayout& home) {
  const StoredSetting setting = storage::get_app_setting(home, kUiPrefsSettingKey);
  return (setting && *setting) || has_metadata(prefs_file(home));
}

Result<UiPrefs> init_ui_prefs(const core::HomeLayout& home,
                              const compute::MachineProfile& profile) {
  const StoredSetting setting = storage::get_app_setting(home, kUiPrefsSettingKey);
  core::keep_settings_file_if_unreadable(prefs_file(home), setting, prefs_text_refusal,
                                         kUiPrefsStoredInstead, kUiPrefsDefaultsInstead);
  const bool stored = (setting && *setting) || has_metadata(prefs_file(home));
  if (!stored) {
    UiPrefs prefs = apply_default_runtime_budget(profile);
    if (auto saved = persist_ui_prefs(prefs, home); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return prefs;
  }
  auto prefs = load_from(home, setting);
  if (!prefs) return prefs;
  apply_runtime_budget(*prefs, profile);
  return prefs;
}

Status persist_ui_prefs(const UiPrefs& prefs, const core::HomeLayout& home) {
  const std::string text = encode_ui_prefs_pretty(normalize_ui_prefs(prefs)) + "\n";
  if (auto ok = util::create_dirs(home.root()); !ok) return ok;
  // Replaced atomically so that a crash mid-write cannot leave a torn file behind.
  if (auto written = core::write_settings_file(prefs_file(home), text, prefs_text_refusal,
                                               "the preferences are kept in the settings database");
      !written) {
    return written;
  }
  return storage::set_app_setting(home, kUiPrefsSettingKey, text);
}

}  // namespace zorv::ui_prefs
