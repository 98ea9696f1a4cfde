/*
 * Finds the desktop binary, starts it when no bridge is usable, and waits until the bridge
 * answers. ensure_desktop_running first asks for the bridge's health, then waits for a desktop
 * that may already be running, and spawns a new one only after both fail. Progress is judged by
 * polling ui_bridge_health on the same session path that is handed to the child. The result is a
 * record whose JSON form and schema both come from the field list at the top.
 */
#include "launcher/launcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "client/bridge_client.hpp"
#include "platform/process.hpp"
#include "platform/shared_library.hpp"
#include "record_kit/record.hpp"
#include "types/ui_records.hpp"
#include "types/ui_schemas.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::record_kit {

// Must stand before to_json and the schema function: a specialization has to be declared before
// the first use that would instantiate the template.
template <>
struct RecordInfo<ui_bridge::DesktopLaunchResult> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "DesktopLaunchResult";
  static constexpr std::string_view type_id = "ui_bridge::DesktopLaunchResult";
  static constexpr std::string_view array_form = "struct DesktopLaunchResult";
  static const auto& fields() {
    using R = ui_bridge::DesktopLaunchResult;
    // Built once, on the first call. The names here are the JSON keys, so renaming one changes
    // what callers read, and a new member of the struct appears in the output only once it is
    // listed.
    static const auto f = std::tuple{required("ok", &R::ok),
                                     required("already_running", &R::already_running),
                                     required("launched", &R::launched),
                                     required("ready", &R::ready),
                                     required("visible", &R::visible),
                                     optional("binary_path", &R::binary_path),
                                     optional("pid", &R::pid),
                                     optional("port", &R::port),
                                     uint64_field(required("elapsed_ms", &R::elapsed_ms)),
                                     optional("message", &R::message)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::ui_bridge {

namespace fs = std::filesystem;
using json::Value;
using Clock = std::chrono::steady_clock;

namespace {

// The caller's wait is clamped to this range: 0 becomes 500 ms and 60000 becomes 15000 ms.
constexpr std::uint64_t kMinWaitMs = 500;
constexpr std::uint64_t kMaxWaitMs = 15000;
constexpr std::chrono::milliseconds kPollPause{120};

bool regular_file_at(const fs::path& p) {
  // The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
  // no file.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Value to_json(const DesktopLaunchResult& r) {
  return record_kit::write_record_ordered(r);
}

Value desktop_launch_result_root_schema() {
  return record_root_schema(record_kit::ValueTraits<DesktopLaunchResult>::type_info());
}

// Tries the environment variable, then the directory of the running executable, then that
// directory's parent. A variable that is blank or names no regular file does not end the search;
// it falls through to the other places.
std::optional<fs::path> locate_desktop_binary() {
  if (const char* env = std::getenv(kDesktopBinEnv.data()); env != nullptr) {
    const std::string_view trimmed = util::trim_unicode_whitespace(env);
    if (!trimmed.empty()) {
      fs::path explicit_path{std::string(trimmed)};
      if (regular_file_at(explicit_path)) return explicit_path;
    }
  }
  if (const auto dir = platform::executable_dir()) {
    const fs::path beside = *dir / kDesktopBinaryName;
    if (regular_file_at(beside)) return beside;
    // The parent of a root directory is the root itself, so without the comparison the same place
    // would be looked at twice.
    if (dir->has_parent_path() && dir->parent_path() != *dir) {
      const fs::path above = dir->parent_path() / kDesktopBinaryName;
      if (regular_file_at(above)) return above;
    }
  }
  return std::nullopt;
}

// Only these three spellings, in lower case and after trimming, disable launching: " yes " does,
// "TRUE" and "0" do not. ensure_desktop_running does not ask this, so a caller that honours the
// variable must check it first.
bool auto_launch_disabled() {
  const char* raw = std::getenv(kDisableAutoLaunchEnv.data());
  if (raw == nullptr) return false;
  const std::string_view v = util::trim_unicode_whitespace(raw);
  return v == "1" || v == "yes" || v == "true";
}

DesktopLaunchResult ensure_desktop_running(const fs::path& session_path, std::uint64_t wait_ms,
                                           bool visible, const std::optional<fs::path>& home) {
  const auto start = Clock::now();
  const UiBridgeClient client = build_bridge_http_client(session_path);
  DesktopLaunchResult r;
  r.visible = visible;
  // Stamps the message and the elapsed time and returns a copy of `r`, so flags, pid and port must
  // be set before it is called.
  auto finish = [&r, start](std::string message) {
    r.message = std::move(message);
    r.elapsed_ms = util::elapsed_ms(start);
    return r;
  };

  const UiBridgeHealth first = ui_bridge_health(client);
  if (bridge_usable(first)) {
    r.ok = r.already_running = r.ready = true;
    if (auto bin = locate_desktop_binary()) r.binary_path = bin->string();
    r.pid = first.pid;
    r.port = first.port;
    return finish("Zorv Desktop UI bridge is already active.");
  }
  // Counted from `start`, so the first health check uses up part of it. The loops test the limit
  // only between polls, so a call can overrun it by a pause and a health check.
  const auto limit = std::chrono::milliseconds(std::clamp(wait_ms, kMinWaitMs, kMaxWaitMs));
  // A session file not proven stale means a desktop may be running whose page has not
  // answered yet (the check timed out, or the port was too busy to answer the probe in time):
  // starting a second one would only replace its file. Wait for the running one.
  if (auto live = read_session_file(session_path); live && !session_is_stale(*live)) {
    if (auto bin = locate_desktop_binary()) r.binary_path = bin->string();
    r.pid = live->pid;
    r.port = live->port;
    for (;;) {
      if (Clock::now() - start >= limit) {
        // Returned without ok or ready, yet with the pid and port from the file, so the caller can
        // see which desktop was waited for.
        return finish(
            "Zorv Desktop is running, but its UI bridge did not become ready within timeout.");
      }
      // Sleeps before checking, because the bridge was found unusable just above. The loop after a
      // spawn checks first instead.
      std::this_thread::sleep_for(kPollPause);
      const UiBridgeHealth h = ui_bridge_health(client);
      if (bridge_usable(h)) {
        r.ok = r.already_running = r.ready = true;
        r.pid = h.pid;
        r.port = h.port;
        return finish("Zorv Desktop UI bridge is already active.");
      }
    }
  }
  // Reached only when the session file could not be read or was found stale. It is cleared before
  // the spawn so that the polls below wait for the new desktop's file and do not keep meeting the
  // old one.
  clear_stale_session_file(session_path);
  const auto binary = locate_desktop_binary();
  if (!binary) {
    return finish(
        "Could not locate zorv-desktop binary (set ZORV_DESKTOP_BIN or build zorv-desktop).");
  }
  r.binary_path = binary->string();
  std::vector<std::string> args;
  if (!visible) args.emplace_back("--hidden-tray");
  // The child is given the path this client polls; if it used another, the wait would time out
  // beside a working desktop.
  std::vector<std::pair<std::string, std::string>> env{
      {std::string(kSessionPathEnv), session_path.string()}};
  if (home) env.emplace_back("ZORV_HOME", home->string());
  auto child = platform::spawn_detached(*binary, args, env);
  if (!child) {
    return finish(
        fmt::format("Failed to spawn {}: {}", binary->string(), error_text(child.error())));
  }
  // Stays true if the wait then times out: launched with ok unset means the process was started
  // but its bridge was not seen ready.
  r.launched = true;
  for (;;) {
    if (Clock::now() - start >= limit) {
      // With no usable session to read from, the pid is the one the spawn returned, and the port
      // stays unset.
      r.pid = *child;
      return finish(
          "Spawned zorv-desktop, but ui-bridge.json did not become ready within timeout.");
    }
    const UiBridgeHealth h = ui_bridge_health(client);
    if (bridge_usable(h)) {
      r.ok = r.ready = true;
      // Once the bridge is usable, pid and port come from its session file, not from the spawn.
      r.pid = h.pid;
      r.port = h.port;
      return finish(visible ? "Launched Zorv Desktop window."
                            : "Auto-launched Zorv Desktop in hidden tray mode (0% GPU).");
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace zorv::ui_bridge
