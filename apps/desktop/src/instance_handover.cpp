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
constexpr std::chrono::milliseconds kFrontPollPause{100};

}  // namespace

Handover show_running_desktop(const core::HomeLayout& home, std::chrono::milliseconds limit,
                              std::chrono::milliseconds front_limit) {
  const auto deadline = Clock::now() + limit;
  // The same session file the running desktop's bridge publishes for this home.
  const auto client =
      ui_bridge::build_bridge_http_client(ui_bridge::ui_bridge_session_path(home.root(), {}));
  for (;;) {
    const ui_bridge::UiResponse answer =
        ui_bridge::send_ui_command(client, ui_bridge::FocusWindowCommand{});
    // The window is shown natively before the page is asked: a page that is slow to answer
    // does not undo it.
    if (answer.ok || answer.error_code == "webview_timeout") break;
    if (Clock::now() + kRetryPause >= deadline) return Handover::NotTaken;
    if (!core::running_desktop_pid(home)) return Handover::NotTaken;
    std::this_thread::sleep_for(kRetryPause);
  }
  // The window manager gives the focus in its own time, or not at all (another window kept it,
  // or it refused to activate the window): the window system's own flags say which. They are
  // read as the program holds them, not through its page, which a busy machine may leave
  // without an answer for longer than the wait.
  const auto front_deadline = Clock::now() + front_limit;
  for (;;) {
    const auto window = ui_bridge::ui_window_state(client);
    if (window && window->focused && window->visible && !window->minimized) {
      return Handover::Fronted;
    }
    if (Clock::now() + kFrontPollPause >= front_deadline) return Handover::Shown;
    std::this_thread::sleep_for(kFrontPollPause);
  }
}

std::string handed_over_message(long pid, Handover handover) {
  if (handover == Handover::Fronted) {
    return core::already_running_message(pid) + ": its window was brought to the front";
  }
  return core::already_running_message(pid) +
         ": its window was shown, but the window manager did not bring it to the front";
}

}  // namespace zorv::desktop
