/*
 * Keeps a settings record's database row and its file in the home's root, using the names,
 * messages and refusal check held in the struct. The home is passed to each call, and nothing is
 * cached between calls.
 */
#include "storage/settings_mirror.hpp"

#include "core/settings_files.hpp"
#include "platform/file_status.hpp"
#include "storage/settings_store.hpp"
#include "util/files.hpp"

namespace zorv::storage {

std::filesystem::path SettingsMirror::file(const core::HomeLayout& home) const {
  return home.root() / file_name;
}

SettingsMirror::Stored SettingsMirror::read_setting(const core::HomeLayout& home) const {
  return get_app_setting(home, setting_key);
}

bool SettingsMirror::file_present(const core::HomeLayout& home) const {
  return platform::path_exists_following(file(home));
}

// The first test is that the read succeeded, the second that a row was found. A failed read
// therefore counts as no row, and the file alone decides.
bool SettingsMirror::stored(const core::HomeLayout& home, const Stored& setting) const {
  return (setting && *setting) || file_present(home);
}

void SettingsMirror::keep_file_if_unreadable(const core::HomeLayout& home,
                                             const Stored& setting) const {
  core::keep_settings_file_if_unreadable(file(home), setting, refusal, stored_instead,
                                         defaults_instead);
}

Status SettingsMirror::write_file(const core::HomeLayout& home, std::string_view text) const {
  return core::write_settings_file(file(home), text, refusal, kept_elsewhere);
}

Status SettingsMirror::write_setting(const core::HomeLayout& home, std::string_view text) const {
  return set_app_setting(home, setting_key, text);
}

// Each step runs only if the one before succeeded, so a refused file leaves the row as it was. If
// the row's write fails, the file already holds the new text.
Status SettingsMirror::save(const core::HomeLayout& home, std::string_view file_text,
                            std::string_view setting_text) const {
  if (auto made = util::create_dirs(home.root()); !made) return made;
  if (auto written = write_file(home, file_text); !written) return written;
  return write_setting(home, setting_text);
}

}  // namespace zorv::storage
