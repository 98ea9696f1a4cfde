#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "platform/file_lock.hpp"

namespace zorv::core {

// One `zorv-desktop` per home: it holds an exclusive flock on this file, with its pid inside,
// for as long as it runs. The name is a home lock file's, so bundles and the memory push leave
// it out.
inline constexpr std::string_view kDesktopLockName = ".zorv-desktop.zorv-lock";
inline std::filesystem::path desktop_lock_path(const HomeLayout& home) {
  return home.root() / kDesktopLockName;
}

// Takes the home's desktop lock into `lock` and writes this process's pid into it. Only the
// home folder and the lock file are created, so a refused start leaves the home as it was.
// Refused: `Config` "Zorv is already running on this home (pid N)"; `Io` naming the path when
// the folder or the lock file cannot be made.
Status acquire_desktop_lock(const HomeLayout& home, platform::FileLock& lock);

// The pid of the `zorv-desktop` that holds the home's lock (0 when it has not written it
// yet), nothing when none runs. Creates nothing in the home.
std::optional<long> running_desktop_pid(const HomeLayout& home);

// "Zorv is already running on this home (pid N)".
std::string already_running_message(long pid);

}  // namespace zorv::core
