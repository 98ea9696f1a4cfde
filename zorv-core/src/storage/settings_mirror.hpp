#pragma once

// A settings record kept twice: the settings database's row (`app_settings` of shared.db) is
// what the program reads, and a JSON file in the home's root mirrors it for the user to read
// and mend. Both copies are written together, the file first; a file that does not read is
// kept aside rather than written over, and a file that is a link is never written through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::storage {

struct SettingsMirror {
  using Stored = Result<std::optional<std::string>>;

  std::string_view file_name;    // in the home's root
  std::string_view setting_key;  // of app_settings
  // Why a text of the record does not read, or nothing when it does.
  std::optional<std::string> (*refusal)(std::string_view text);
  // What the user is told holds the record when the file is a link left as it is.
  std::string_view kept_elsewhere;
  // What stands in for a file that does not read: the row when it reads, else the defaults.
  std::string_view stored_instead;
  std::string_view defaults_instead;

  [[nodiscard]] std::filesystem::path file(const core::HomeLayout& home) const;
  [[nodiscard]] Stored read_setting(const core::HomeLayout& home) const;
  // The file system reports the file (links followed).
  [[nodiscard]] bool file_present(const core::HomeLayout& home) const;
  // Either copy exists: the row holds a text, or the file is there.
  [[nodiscard]] bool stored(const core::HomeLayout& home, const Stored& setting) const;
  // At a start, before anything may write the file: one that does not read is kept aside.
  void keep_file_if_unreadable(const core::HomeLayout& home, const Stored& setting) const;
  // The file alone, written whole.
  [[nodiscard]] Status write_file(const core::HomeLayout& home, std::string_view text) const;
  [[nodiscard]] Status write_setting(const core::HomeLayout& home, std::string_view text) const;
  // Both copies: the home's root made, the file, then the row.
  [[nodiscard]] Status save(const core::HomeLayout& home, std::string_view file_text,
                            std::string_view setting_text) const;
};

}  // namespace zorv::storage
