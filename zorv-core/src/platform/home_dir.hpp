#pragma once

#include <filesystem>
#include <optional>

namespace zorv::platform {

// The user's home folder: $HOME when set and not empty, else the password-database entry of
// the current user; nullopt when neither gives one.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace zorv::platform
