#include "ui_prefs/persistence.hpp"

#include "core/settings_files.hpp"
#include "storage/settings_mirror.hpp"
#include "util/files.hpp"

namespace zorv::ui_prefs {

namespace {

// Why a ui_prefs.json text does not read, if it does not.
std::optional<std::string> prefs_text_refusal(std::string_view text) {
  auto decoded = decode_ui_prefs_text(text);
  if (decoded) return std::nullopt;
  return core::settings_text_problem(decoded.error());
}

constexpr storage::SettingsMirror kPrefsMirror{
    .file_name = kUiPrefsFileName,
    .setting_key = kUiPrefsSettingKey,
    .refusal = prefs_text_refusal,
    .kept_elsewhere = "the preferences are kept in the settings database",
    .stored_instead = kUiPrefsStoredInstead,
    .defaults_instead = kUiPrefsDefaultsInstead};

using StoredSetting = storage::SettingsMirror::Stored;

// The record from the setting already read, else from the file, else the defaults.
Result<UiPrefs> load_from(const core::HomeLayout& home, const StoredSetting& setting) {
  if (setting && *setting) {
    if (auto prefs = decode_ui_prefs_text(**setting)) {
      return normalize_ui_prefs(std::move(*prefs));
    }
  }
  if (!kPrefsMirror.file_present(home)) return default_ui_prefs();
  auto text = util::read_file(kPrefsMirror.file(home));
  if (!text) return std::unexpected(std::move(text.error()));
  auto decoded = decode_ui_prefs_text(*text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  UiPrefs prefs = normalize_ui_prefs(std::move(*decoded));
  // The migration is best effort: the record is usable even when it cannot be stored.
  (void)kPrefsMirror.write_setting(home, encode_ui_prefs_pretty(prefs));
  return prefs;
}

}  // namespace

Result<UiPrefs> load_ui_prefs(const core::HomeLayout& home) {
  return load_from(home, kPrefsMirror.read_setting(home));
}

bool has_stored_ui_prefs(const core::HomeLayout& home) {
  return kPrefsMirror.stored(home, kPrefsMirror.read_setting(home));
}

Result<UiPrefs> init_ui_prefs(const core::HomeLayout& home,
                              const compute::MachineProfile& profile) {
  const StoredSetting setting = kPrefsMirror.read_setting(home);
  kPrefsMirror.keep_file_if_unreadable(home, setting);
  if (!kPrefsMirror.stored(home, setting)) {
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
  // The file is replaced atomically so that a crash mid-write cannot leave a torn file behind.
  return kPrefsMirror.save(home, text, text);
}

}  // namespace zorv::ui_prefs
