/*
 * Answers two yes-or-no questions about the machine, one from sysfs files and one by running
 * `loginctl`, and keeps no state between calls.
 */
#include "platform/power_supply.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "util/files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

// Not a hard bound on the caller's wait: at the deadline `run_process` sends SIGTERM and still
// waits for the exit.
constexpr std::chrono::milliseconds kLockCheckTimeout{2000};

std::string read_trimmed(const fs::path& p) {
  auto text = util::read_file(p);
  if (!text) return {};
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

bool system_on_battery(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return false;
  bool battery = false;
  bool mains = false;
  bool mains_online = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string type = read_trimmed(it->path() / "type");
    if (type == "Battery") {
      // A missing "present" file reads as empty text, which is not "0", so the battery still
      // counts.
      battery = battery || read_trimmed(it->path() / "present") != "0";
    } else if (type == "Mains") {
      mains = true;
      // Here a missing file counts as offline; supplies reading 0 and 1 give online.
      mains_online = mains_online || read_trimmed(it->path() / "online") == "1";
    }
  }
  return battery && mains && !mains_online;
}

bool session_locked() {
  const char* id = std::getenv("XDG_SESSION_ID");
  ProcessRequest request;
  request.argv = {"loginctl", "show-session", id != nullptr && *id != '\0' ? id : "auto",
                  "-p",       "LockedHint",   "--value"};
  // The program is looked up on the child's PATH, so without this entry `loginctl` would not be
  // found.
  request.inherit_env = {"PATH", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  request.timeout = kLockCheckTimeout;
  auto out = run_process(request);
  if (!out || out->timed_out || out->exit_code != 0) return false;
  std::string value = out->stdout_text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value == "yes";
}

}  // namespace zorv::platform
