#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform {

// The user's home folder: $HOME when set and not empty, else the password-database entry of
// the current user; nullopt when neither gives one.
std::optional<std::filesystem::path> user_home_dir();

// A path the user typed: a leading "~" or "~/" (after blanks) names the user's home folder, and
// the rest is joined to it. Anything else ("~name" included, which names another user's home
// that this program does not look up) comes back as written, and so does every text when no
// home folder is known.
std::string expand_home_prefix(std::string_view text);

// The user's base folders: the profile (the home folder), the roaming configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) and the local data folder ($XDG_DATA_HOME, else
// ~/.local/share); an XDG variable that is empty or relative is ignored, as the XDG rules
// say. Nullopt without a home folder.
struct UserBaseFolders {
  std::filesystem::path profile;
  std::filesystem::path roaming;
  std::filesystem::path local;
};
std::optional<UserBaseFolders> user_base_folders();

}  // namespace zorv::platform
