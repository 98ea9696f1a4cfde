/*
 * Judges the link to the running desktop and whether its window keeps working while unfocused.
 * check_ui_bridge asks the client for its health and returns that record with its finding;
 * check_desktop_webview takes the record and picks its source from it. With a reachable,
 * authenticated bridge it tests the live window's settings and its registered targets, otherwise
 * the window configuration file found on disk. Both routes look for the same two things: disabled
 * background throttling and the required browser arguments.
 */
#include "diagnostics/window_checks.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "diagnostics/debug_form.hpp"
#include "error/core_error.hpp"
#include "platform/file_status.hpp"
#include "util/text.hpp"

namespace zorv::diagnostics {

namespace {

// The window configuration is a few hundred bytes.
constexpr std::uint64_t kMaxWindowConfigBytes = 1024 * 1024;

constexpr std::string_view kBridgeId = "ui_bridge_health";
constexpr std::string_view kBridgeComponent = "ui_bridge";
constexpr std::string_view kWebviewId = "desktop_webview_runtime";
constexpr std::string_view kWebviewComponent = "desktop_webview";

DiagnosticCheck finding(std::string_view id, std::string_view component, std::string_view status,
                        std::string symptom, std::string root_cause, std::string fix,
                        bool auto_fixable) {
  return DiagnosticCheck{std::string(id),    std::string(component), std::string(status),
                         std::move(symptom), std::move(root_cause),  std::move(fix),
                         auto_fixable};
}

// The error_code overload keeps a missing or inaccessible path from throwing: it counts as no
// file. A link to a regular file is accepted.
bool regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

DiagnosticCheck webview(std::string_view status, std::string symptom, std::string root_cause,
                        std::string fix) {
  return finding(kWebviewId, kWebviewComponent, status, std::move(symptom), std::move(root_cause),
                 std::move(fix), false);
}

// Judges the configuration file when the live window cannot be asked. No file found is a warning;
// a file that cannot be read or parsed, or lacks either setting, is a failure; both settings
// together pass.
DiagnosticCheck static_webview_check(const std::optional<std::filesystem::path>& project_root) {
  const auto path = find_window_config(project_root);
  if (!path) {
    // The desktop being closed is the one thing to say: the window's configuration file is
    // found only beside a source tree, which a user's working folder seldom is.
    return webview(kWarn, "Zorv Desktop is not running, so its web engine cannot be checked.",
                   "zorv-desktop is not currently running.",
                   "Start zorv-desktop (scripts/run.sh) and run the check again.");
  }
  // The file comes from the project the agent names: a regular file, read no further than the
  // cap (a link to /proc reports 0 bytes and never ends).
  platform::BoundedReadOptions options;
  options.max_bytes = kMaxWindowConfigBytes;
  options.follow_final_link = true;
  const auto read = platform::read_bounded_file(*path, options);
  // Points into `read`, which outlives it. A failed read leaves it null and ends in the same
  // finding as bad JSON.
  const std::string* text = read ? &read->bytes : nullptr;
  Json doc;
  bool parsed = false;
  if (text) {
    // An empty file throws here too, and `parsed` then stays false.
    try {
      doc = Json::parse(*text);
      parsed = true;
    } catch (const Json::exception&) {
    }
  }
  if (!parsed) {
    return webview(kFail, fmt::format("Failed to parse {}", error::lossy_path(*path)),
                   "Malformed window.conf.json", "Validate JSON syntax of window.conf.json.");
  }
  // Both stay false when a level is absent or has another type, so a shape such as an empty
  // `windows` array ends in the failure below rather than in an exception.
  bool throttling_ok = false;
  bool args_ok = false;
  if (doc.is_object() && doc.contains("app") && doc["app"].is_object()) {
    const Json& app = doc["app"];
    if (app.contains("windows") && app["windows"].is_array() && !app["windows"].empty()) {
      // Only the first window counts; settings on a later one are not looked at.
      const Json& first = app["windows"][0];
      if (first.is_object()) {
        // is_string has to come before get_ref, which throws on another type; no handler encloses
        // this part.
        const auto t = first.find("backgroundThrottling");
        throttling_ok = t != first.end() && t->is_string() &&
                        throttling_disabled(t->get_ref<const std::string&>());
        const auto a = first.find("additionalBrowserArgs");
        args_ok = a != first.end() && a->is_string() &&
                  ui_bridge::has_required_browser_args(a->get_ref<const std::string&>());
      }
    }
  }
  if (throttling_ok && args_ok) {
    return webview(
        kPass,
        fmt::format("Verified {} sets backgroundThrottling='disabled' and all 3 Chromium "
                    "background-throttling flags (desktop currently closed).",
                    error::lossy_path(*path)),
        "Static Desktop window configuration satisfies unfocused Qt WebEngine "
        "requirements.",
        "Launch zorv-desktop to also verify live WebView target registry.");
  }
  const std::vector<std::string> flags(std::begin(kRequiredBrowserArgs),
                                       std::end(kRequiredBrowserArgs));
  return webview(kFail,
                 fmt::format("{} missing backgroundThrottling='disabled' or required "
                             "additionalBrowserArgs ({}).",
                             error::lossy_path(*path), debug_list(flags)),
                 "Qt WebEngine will throttle or suspend timers when unfocused/occluded.",
                 "Update app.windows[0] in window.conf.json with backgroundThrottling='disabled' "
                 "and additionalBrowserArgs.");
}

}  // namespace

// Both the file check and the live check use this, so `Disabled` passes in either.
bool throttling_disabled(std::string_view value) {
  return util::ascii_lower(value) == "disabled";
}

// Sorts the health record into three cases: a usable session passes, a closed desktop is a
// warning, and all else, such as a reachable bridge without authentication, fails. Deep mode adds
// a get_state call, whose failure turns a usable session into a failure.
std::pair<DiagnosticCheck, UiBridgeHealth> check_ui_bridge(UiBridgeClient& client, bool deep) {
  UiBridgeHealth health = client.health();
  const auto bridge = [](std::string_view status, std::string symptom, std::string root_cause,
                         std::string fix, bool auto_fixable) {
    return finding(kBridgeId, kBridgeComponent, status, std::move(symptom), std::move(root_cause),
                   std::move(fix), auto_fixable);
  };
  if (health.reachable && health.authenticated && !health.stale_session) {
    // Stays `unknown` outside deep mode and when an answer carries no state.
    std::string_view window = "unknown";
    if (deep) {
      const auto answer = client.get_state();
      if (!answer.ok) {
        return {bridge(kFail, answer.error_message.value_or("ui_get_state failed over live bridge"),
                       "WebView event loop did not respond to zorv:ui-cmd.",
                       answer.remediation_hint.value_or(
                           "Ensure zorv-desktop WebView loaded ui_bridge_runtime.js and its "
                           "QWebChannel bridge."),
                       false),
                std::move(health)};
      }
      if (answer.state) window = answer.state->focused ? "focused" : "unfocused";
    }
    // The finding reads `health` before the pair's constructor moves the record out, so both parts
    // can come from it.
    return {bridge(kPass,
                   fmt::format("Loopback UI bridge reachable on 127.0.0.1:{} ({}ms, window={}).",
                               health.port.value_or(0), health.latency_ms, window),
                   "Authenticated localhost bridge and ui-bridge.json are active.",
                   "No action required.", false),
            std::move(health)};
  }
  // An unset error_code compares unequal to the text, so only this exact code ends as a warning.
  if (!health.stale_session && health.error_code == "desktop_offline") {
    return {bridge(kWarn,
                   fmt::format("Zorv Desktop is closed ({} not present); ui_* tools offline while "
                               "headless tool_* tools remain active.",
                               health.session_path),
                   "zorv-desktop is not currently running.",
                   "Launch zorv-desktop if you need ui_* visual reflection.", false),
            std::move(health)};
  }
  // The only bridge finding marked auto-fixable; the client's own message and hint are preferred
  // over the general wording.
  return {bridge(kFail, health.error_message.value_or("UI bridge session is stale or unauthorized"),
                 fmt::format("Session file '{}' is stale, malformed, or rejected bearer auth "
                             "(code={}).",
                             health.session_path, debug_option(health.error_code)),
                 health.remediation_hint.value_or(
                     "Delete stale ui-bridge.json and restart zorv-desktop."),
                 true),
          std::move(health)};
}

// Once the bridge is reachable and authenticated, get_state is sent whatever the depth of the run,
// so a deep run on a usable session asks twice: in check_ui_bridge and here.
DiagnosticCheck check_desktop_webview(UiBridgeClient& client, const UiBridgeHealth& health,
                                      const std::optional<std::filesystem::path>& project_root) {
  if (!(health.reachable && health.authenticated)) return static_webview_check(project_root);
  // A setting the record leaves unset counts as not met.
  const bool throttling_ok =
      health.background_throttling && throttling_disabled(*health.background_throttling);
  const bool args_ok = health.additional_browser_args &&
                       ui_bridge::has_required_browser_args(*health.additional_browser_args);
  const auto answer = client.get_state();
  // No state counts as 0 targets, which fails the check even when both settings are right.
  const std::uint64_t targets = answer.state ? answer.state->target_count : 0;
  if (throttling_ok && args_ok && targets > 0 && answer.ok) {
    return webview(kPass,
                   fmt::format("Background throttling disabled, all 3 Qt WebEngine "
                               "throttling-disable flags active, and {} [data-zorv-id] targets "
                               "registered.",
                               targets),
                   "Desktop v2 window and WebView registry configured for focused + unfocused "
                   "operation.",
                   "No action required.");
  }
  return webview(kFail,
                 fmt::format("Live WebView check failed: background_throttling_ok={}, "
                             "webview_args_ok={}, target_count={}.",
                             throttling_ok, args_ok, targets),
                 "Desktop window missing backgroundThrottling='disabled' / Chromium throttling "
                 "flags or frontend data-zorv-id registry empty.",
                 "Keep the page lifecycle active and pass the three flags to Qt WebEngine "
                 "(zorv-desktop arguments or QTWEBENGINE_CHROMIUM_FLAGS), and ensure "
                 "ui_bridge_runtime.js initializes.");
}

// Tries the project root first, then the same relative path from the process's working directory;
// a candidate that is not a regular file is passed over. The second result stays relative, so it
// holds only while the working directory does not change.
std::optional<std::filesystem::path> find_window_config(
    const std::optional<std::filesystem::path>& project_root) {
  const std::filesystem::path relative{std::string(kWindowConfigRelative)};
  if (project_root) {
    auto candidate = *project_root / relative;
    if (regular_file_at(candidate)) return candidate;
  }
  if (regular_file_at(relative)) return relative;
  return std::nullopt;
}

}  // namespace zorv::diagnostics
