#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "page_host.hpp"
#include "webview_runtime.hpp"

namespace zorv::desktop {

// The main window ("main"): a web view that hides instead of closing and keeps its
// visibility readable from any thread.
class MainWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  static constexpr int kWidth = 1220;
  static constexpr int kHeight = 780;
  static constexpr int kMinWidth = 960;
  static constexpr int kMinHeight = 640;

  // How long a hidden or minimised window's page keeps running before it is frozen: long
  // enough to take in the hide itself (its brain view stops, its texts settle), and after a
  // command of the UI bridge long enough for the next one of a burst.
  static constexpr int kFreezeAfterHideMs = 1500;
  static constexpr int kFreezeAfterCommandMs = 5000;
  // How long an out-of-sight window waits after the engine drew a frame before it takes it
  // (take_frames_out_of_sight): a burst of frames costs one render.
  static constexpr int kTakeFramesAfterMs = 200;

  struct Hooks {
    std::function<void()> on_close_hidden;
    // Closing without a tray to come back from: the window was minimised instead.
    std::function<void()> on_close_minimized;
    // The page runs again after it was frozen: what was held back for it may go now.
    std::function<void()> on_page_resumed;
    std::function<void()> on_focus_gained;
    // Local files dropped on the page, as absolute paths.
    std::function<void(std::vector<std::string> paths)> on_files_dropped;
  };
  // `software_gl`: a software rasteriser draws the window; the page is told so, and its brain
  // view caps its frame rate and resolution.
  MainWindow(PageBridge* bridge, Hooks hooks, bool software_gl = false);

  [[nodiscard]] bool shown() const noexcept { return shown_.load(); }
  [[nodiscard]] bool minimized() const noexcept { return minimized_.load(); }
  [[nodiscard]] bool focused() const noexcept { return focused_.load(); }
  // The switches the engine was started with and the page's lifecycle now; any thread.
  [[nodiscard]] WebviewRuntime webview_runtime() const;
  // Whether the page is frozen now (main thread). A frozen page runs no script, timer or
  // animation frame, and events sent to it would pile up until it runs again.
  [[nodiscard]] bool page_frozen() const;
  // Runs the page for a command that needs it (main thread): a frozen page resumes at once and
  // is frozen again once the window has stayed out of sight for kFreezeAfterCommandMs.
  void wake_page_for_command();
  // Work that needs the page running, out of sight too (main thread): a frozen page resumes
  // for it, and from begin to end no freeze comes, however long the work takes; a freeze due
  // meanwhile comes when the last work ends. Each begin has one end.
  void begin_page_work();
  void end_page_work();
  // Runs `script` in the page as work of the page: `done` gets its result, unless the renderer
  // ends first (the engine then drops the evaluation and `done` is never called).
  void evaluate(const QString& script, std::function<void(const QVariant&)> done);

  void setVisible(bool visible) override;
  // Asks the X11 window manager to move the window to the virtual desktop the user is on (the
  // EWMH `_NET_WM_DESKTOP` request), so that an activation can bring it to the front: a manager
  // may refuse to activate a window on another desktop, or switch the user away to it. True
  // when a move was asked for; false on another platform, without a manager that keeps
  // desktops, or when the window is on the current desktop or on all of them already.
  bool move_to_current_desktop();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch_drops();
  // Follows whether the shown window is fully covered by others, where the window system can
  // tell (X11 without a compositor: the server's visibility events). Its page is then hidden
  // like a minimised one's, so that it draws nothing, and shown again once uncovered.
  void follow_exposure();
  void set_covered(bool covered);
  class CoveredFilter final : public QAbstractNativeEventFilter {
   public:
    CoveredFilter(MainWindow* owner, std::uint32_t window)
        : window_owner_(owner), window_(window) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

   private:
    MainWindow* window_owner_;
    std::uint32_t window_;
  };
  // Renders the view's hidden scene once so that the engine's display compositor gets back the
  // frame it handed over and can go idle; does nothing while the scene is shown.
  void take_frames_out_of_sight();
  // Whether the user can see the window: shown and not minimised.
  [[nodiscard]] bool in_sight() const;
  // The page's renderer process ended (a crash, or killed: the kernel's out-of-memory killer
  // picks the engine's renderers first): the page is loaded again, at once the first time and
  // after a growing pause when it keeps ending.
  void reload_after_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status,
                                   int exit_code);
  // Freezes the page after `delay_ms` unless the window comes back first; resumes it now.
  void freeze_page_later(int delay_ms);
  // No freeze comes until the next hide or command (the window is back in sight).
  void cancel_freeze();
  // Resumes a frozen out-of-sight page for work, and schedules its freeze again.
  void wake_for_work();
  // Freezes now a page whose freeze came due while work was under way, once none is.
  void freeze_if_idle();
  void resume_page();
  // Sizes, bounds and centres the window for the available area of its screen with the frame
  // known now (`place`), or only bounds its minimum size there.
  void fit_to_screen(bool place);
  // The window manager's frame round the window; none before it framed the window.
  [[nodiscard]] QMargins frame_margins() const;

  Hooks hooks_;
  std::atomic<bool> shown_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> focused_{false};
  bool placed_ = false;
  // Shown for the first time, the window waits a moment for the window manager's frame, whose
  // size the first placement could not know yet, and is placed again once it is there.
  bool awaiting_frame_ = false;
  // Removed from the application's filters when the window goes.
  std::unique_ptr<CoveredFilter> covered_filter_;
  static constexpr int kAwaitFrameMs = 1500;
  // The widget that receives the view's input; replaced when the renderer is recreated.
  QPointer<QWidget> drop_target_;
  // The local files of the drag over the view now; empty when it carries none.
  std::vector<std::string> drag_paths_;
  // Fixed once the engine exists: it reads its switches only when it starts.
  EngineLaunch launch_;
  // The page is kept alive (never discarded): a frozen page is woken for every command.
  std::atomic<bool> page_kept_alive_{false};
  QTimer* freeze_timer_ = nullptr;
  QTimer* take_frames_timer_ = nullptr;
  // The view's scene widget once it has a renderer of its own (shown, or set up while hidden);
  // the new scene of a restarted renderer has none until it is shown or set up in turn.
  QPointer<QWidget> scene_rendered_;
  // False where the hidden scene cannot draw what the engine hands it (see the constructor):
  // then nothing renders the hidden scene.
  bool scene_takes_frames_ = true;
  // Renderer ends in a row (reset after a minute without one), for the pause before a reload.
  int renderer_ends_ = 0;
  // The page is loading: it is not frozen until the load has finished.
  bool page_loading_ = false;
  // Work begun and not ended (begin_page_work), and the page's own calls waiting for replies.
  int page_work_ = 0;
  // Evaluations still waiting for their results, counted for the renderer and document that run
  // them: a renderer that ends, or a new load, may drop them, and their work ends with it.
  int evaluations_ = 0;
  int renderer_generation_ = 0;
  // The freeze came due while work was under way.
  bool freeze_when_idle_ = false;
  std::chrono::steady_clock::time_point last_renderer_end_;
};

}  // namespace zorv::desktop
