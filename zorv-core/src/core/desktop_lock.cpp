#include "core/desktop_lock.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/file_status.hpp"
#include "platform/process.hpp"

namespace zorv::core {

namespace fs = std::filesystem;

namespace {

// A pid in decimal and a line feed; anything longer is not ours.
constexpr std::uint64_t kMaxLockFileBytes = 32;
// How long a refused start waits for the holder's pid to appear in the lock file.
constexpr auto kHolderPidWait = std::chrono::seconds(2);

long pid_in(const fs::path& file) {
  auto text = platform::read_regular_file_no_follow(
      file, kMaxLockFileBytes, [](const fs::path&) { return true; }, "");
  if (!text) return 0;
  long pid = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

std::string already_running_message(long pid) {
  if (pid <= 0) return "Zorv is already running on this home";
  return fmt::format("Zorv is already running on this home (pid {})", pid);
}

Status acquire_desktop_lock(const HomeLayout& home, platform::FileLock& lock) {
  if (auto made = create_home_dir(home.root()); !made) return made;
  const fs::path file = desktop_lock_path(home);
  auto taken = lock.try_acquire_or_error(file);
  if (!taken) return fail(taken.error());
  if (!*taken) {
    // The holder writes its pid right after it took the lock: a start that comes in between
    // waits for it (bounded), so that it names the running program.
    long pid = pid_in(file);
    const auto deadline = std::chrono::steady_clock::now() + kHolderPidWait;
    while (pid <= 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = pid_in(file);
    }
    return fail(CoreError::config(already_running_message(pid)));
  }
  return lock.replace_contents(fmt::format("{}\n", platform::current_pid()));
}

std::optional<long> running_desktop_pid(const HomeLayout& home) {
  const fs::path file = desktop_lock_path(home);
  std::error_code ec;
  // Probing a missing file would create it.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  platform::FileLock probe;
  auto taken = probe.try_acquire_or_error(file);
  // A file this process cannot open is no sign of a holder.
  if (!taken || *taken) return std::nullopt;
  return pid_in(file);
}

}  // namespace zorv::core
