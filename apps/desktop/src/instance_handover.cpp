#include "instance_handover.hpp"

#include <fmt/format.h>

#include <thread>

#include "client/bridge_client.hpp"
#include "core/desktop_lock.hpp"
#include "types/session_file.hpp"

namespace zorv::desktop {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRetryPause{250};

}  // namespace

bool show_running_desktop(const core::HomeLayout& home, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The same session file the running desktop's bridge publishes for this home.
  const auto client =
      ui_bridge::build_bridge_http_client(ui_bridge::ui_bridge_session_path(home.root(), {}));
  for (;;) {
    const ui_bridge::UiResponse answer =
        ui_bridge::send_ui_command(client, ui_bridge::FocusWindowCommand{});
    // The window is shown natively before the page is asked: a page that is slow to answer
    // does not undo it.
    if (answer.ok || answer.error_code == "webview_timeout") return true;
    if (Clock::now() + kRetryPause >= deadline) return false;
    if (!core::running_desktop_pid(home)) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::string handed_over_message(long pid) {
  return core::already_running_message(pid) + ": its window was brought to the front";
}

}  // namespace zorv::desktop
