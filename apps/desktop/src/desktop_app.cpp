/*
 * Carries events, commands and visibility changes between the main window, the page in it and the
 * rest of the program. The constructor hooks the object into the shared DesktopState; commands
 * from the page go through the dispatcher, and their replies are queued back to the bridge object.
 * An event is serialised and queued by emit_event, then deliver_to_page emits it or holds it while
 * the page is frozen. Slow work goes to the runtime's blocking pool, and window changes go to the
 * GUI thread.
 */
#include "desktop_app.hpp"

#include <string>
#include <utility>

#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <QWebEnginePage>

#include "core_wiring.hpp"
#include "main_window.hpp"
#include "policy/power_policy.hpp"
#include "tray.hpp"
#include "webview_runtime.hpp"

namespace zorv::desktop {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString to_qstring(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

json::Value visibility_payload(bool visible) {
  json::Value v = json::Value::object();
  v["visible"] = visible;
  return v;
}

}  // namespace

// The callbacks stored in `state_` capture this object, so they are valid only while it lives.
// They test window_ at each call because setup_app creates the window later.
DesktopApp::DesktopApp(DesktopState& state, AsyncRuntime& runtime)
    : state_(state), runtime_(runtime), dispatcher_([&runtime](std::function<void()> job) {
        runtime.post_blocking(std::move(job));
      }) {
  state_.runtime = &runtime;
  state_.events = [this](std::string_view event, const json::Value& payload) {
    emit_event(event, payload);
  };
  state_.window.sync_window_visibility = [this] {
    return window_ != nullptr ? sync_window_visibility() : state_.core->window_visibility.visible();
  };
  state_.window.show = [this] {
    if (window_ != nullptr) show_main_window();
  };
  state_.window.hide = [this] {
    if (window_ != nullptr) hide_main_window();
  };
  register_commands(dispatcher_, state_);
}

DesktopApp::~DesktopApp() {
  // Destroying a std::thread that is still joinable would end the process, so this waits for the
  // scheduler's loop to finish.
  if (scheduler_thread_.joinable()) scheduler_thread_.join();
}

// Runs `f` at once when the caller is on the GUI thread and queues it otherwise, so `f` may run
// after this returns and must not capture references to the caller's locals.
template <class F>
void DesktopApp::on_gui(F&& f) {
  QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::AutoConnection);
}

void DesktopApp::emit_event(std::string_view event, const json::Value& payload) {
  if (bridge_ == nullptr) return;  // no page yet
  // Name and payload become owned strings because the caller's view and reference may be gone when
  // the call runs. Queuing even on the main thread keeps events from one thread in the order they
  // were sent.
  QMetaObject::invokeMethod(
      bridge_,
      [this, name = std::string(event), text = json::write_compact(payload)]() mutable {
        deliver_to_page(std::move(name), std::move(text));
      },
      Qt::QueuedConnection);
}

// The flag is recorded at once on the calling thread, while the window itself may change later on
// the GUI thread.
void DesktopApp::show_main_window() {
  set_window_visible(*state_.core, true);
  on_gui([this] {
    window_->show();
    if (window_->isMinimized()) window_->showNormal();
    // Left on another virtual desktop, the window is first brought to the user's: a window
    // manager may refuse to activate it there.
    window_->move_to_current_desktop();
    window_->raise();
    window_->activateWindow();
  });
  emit_event("zorv://window-visibility", visibility_payload(true));
}

void DesktopApp::hide_main_window() {
  set_window_visible(*state_.core, false);
  on_gui([this] { window_->hide(); });
  emit_event("zorv://window-visibility", visibility_payload(false));
}

bool DesktopApp::sync_window_visibility() {
  const bool visible = window_->shown() && !window_->minimized();
  const bool recorded = state_.core->window_visibility.visible();
  // No change means no event, so repeated calls do not repeat the message to the page.
  if (visible == recorded) return recorded;
  note_window_visibility(visible);
  return visible;
}

void DesktopApp::set_tray_tooltip(const std::string& text) {
  if (!tray_) return;
  const QString t = to_qstring(text);
  on_gui([this, t] { tray_->set_tooltip(t); });
}

ui_bridge::UiCommandExecutor DesktopApp::bridge_executor() {
  return [this](ui_bridge::UiCommandEnvelope envelope,
                std::function<void(ui_bridge::UiResponse)> done) {
    runtime_.post_blocking([this, envelope = std::move(envelope), done = std::move(done)] {
      // The page stays awake from before the command reaches it until its answer is in or
      // the wait for it is over, however long that takes.
      page_work(true);
      // Holds this pool thread until the wait ends. The page's answer comes in through
      // on_page_event, which passes it to the same pending_ui_replies.
      const json::Value answer =
          execute_in_webview(*this, *state_.pending_ui_replies, ui_bridge::to_json(envelope));
      page_work(false);
      auto decoded = ui_bridge::decode_response(answer);
      if (decoded) return done(std::move(*decoded));
      // The page's answers are checked when they arrive; this is only a safety net.
      done(ui_bridge::UiResponse::error(envelope.request_id, "webview_channel_closed",
                                        "WebView UI bridge response channel closed unexpectedly.",
                                        "Restart zorv-desktop.exe.", 0));
    });
  };
}

void DesktopApp::page_work(bool begin) {
  if (bridge_ == nullptr) return;
  // Same receiver and queued connection as emit_event, so a begin posted before a command by the
  // same thread is also handled before it.
  QMetaObject::invokeMethod(
      bridge_,
      [this, begin] {
        if (window_ == nullptr) return;
        if (begin) {
          window_->begin_page_work();
        } else {
          window_->end_page_work();
        }
      },
      Qt::QueuedConnection);
}

bool DesktopApp::focus_main_window() {
  show_main_window();
  return true;
}

void DesktopApp::record_ui_activity_now() {
  (void)policy::record_ui_activity_now();
}

Status DesktopApp::emit_to_page(std::string_view event, const json::Value& payload) {
  // Success means the event was handed over for delivery, not that the page has it: a frozen page
  // may get it later.
  if (window_ == nullptr) return fail(CoreError::internal("main window does not exist"));
  // Delivered on the main thread, where a frozen page is woken for it first.
  emit_event(event, payload);
  return {};
}

UiWindowState DesktopApp::main_window_state() {
  UiWindowState s;
  s.visible = window_->shown();
  s.focused = window_->focused();
  s.minimized = window_->minimized();
  apply_webview_runtime(window_->webview_runtime(), s);
  return s;
}

void DesktopApp::note_window_visibility(bool visible) {
  set_window_visible(*state_.core, visible);
  emit_event("zorv://window-visibility", visibility_payload(visible));
}

void DesktopApp::deliver_to_page(std::string name, std::string text) {
  if (window_ != nullptr) {
    // Waking comes before the frozen test, so a command is not held when the wake takes effect at
    // once.
    if (name == kUiCmdEvent) window_->wake_page_for_command();
    if (window_->page_frozen()) {
      held_events_.hold(std::move(name), std::move(text));
      return;
    }
  }
  Q_EMIT bridge_->event(to_qstring(name), to_qstring(text));
}

void DesktopApp::release_held_events() {
  // Emits directly instead of going through deliver_to_page, whose frozen test could hold the
  // events again.
  for (auto& e : held_events_.take()) {
    Q_EMIT bridge_->event(to_qstring(e.name), to_qstring(e.payload_json));
  }
}

void DesktopApp::start_load_meter() {
  load_timer_ = new QTimer(qApp);
  load_timer_->setInterval(kLoadPeriodMs);
  QObject::connect(load_timer_, &QTimer::timeout, qApp, [this] {
    const QWebEnginePage* page = window_->page();
    // The exchange stands last because it claims the sampling flag: a tick that stops at an
    // earlier test leaves the flag alone, and a tick during a running sample finds it set and
    // returns.
    if (!window_->isVisible() || window_->isMinimized() ||
        (page != nullptr && !page->isVisible()) || load_sampling_.exchange(true)) {
      return;
    }
    runtime_.post_blocking([this] {
      const auto share = load_meter_.sample();
      // Cleared before the empty result returns; otherwise one sample without a value would block
      // every later one.
      load_sampling_.store(false);
      if (!share) return;
      json::Value p = json::Value::object();
      // Rounds to one decimal by adding a half and truncating: 12.36 gives 123.6 + 0.5 = 124.1,
      // then 124, then 12.4.
      p["cpu_pct"] = static_cast<double>(static_cast<long long>(*share * 10.0 + 0.5)) / 10.0;
      emit_event("zorv://process-load", p);
    });
  });
  load_timer_->start();
}

void DesktopApp::on_page_invoke(const QString& call_id, const QString& name,
                                const QString& args_json) {
  // Captures the bridge pointer and call id by value, and queues the signal to the bridge's
  // thread, so a handler may answer from a pool thread after this method has returned.
  auto reply = [bridge = bridge_, call_id](bool ok, std::string payload) {
    const QString text = QString::fromStdString(payload);
    QMetaObject::invokeMethod(
        bridge, [bridge, call_id, ok, text] { Q_EMIT bridge->reply(call_id, ok, text); },
        Qt::QueuedConnection);
  };
  const std::string command = name.toStdString();
  // False means the command was not found; the error reply keeps the page's call from waiting for
  // an answer that would not come.
  if (!dispatcher_.invoke_handler_text(command, args_json.toStdString(), reply)) {
    reply(false, command_not_found(command));
  }
}

void DesktopApp::on_page_event(const QString& name, const QString& payload_json) {
  if (name.toStdString() == kUiResEvent) {
    on_ui_res_payload(*state_.pending_ui_replies, payload_json.toStdString());
  }
}

void DesktopApp::request_exit_after_shutdown() {
  // The shutdown runs on the pool so that the event loop keeps turning meanwhile; the exit is
  // queued only after shutdown_services has returned.
  runtime_.post_blocking([this] {
    shutdown_services(state_);
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
}

}  // namespace zorv::desktop
