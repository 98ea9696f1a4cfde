#include "main_window.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>
#include <xcb/xcb.h>
#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QMoveEvent>
#include <QOpenGLContext>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include "page_assets.hpp"
#include "window_fit.hpp"

namespace zorv::desktop {

namespace {

QString read_resource(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// The channel library and our host bridge, run before any of the page's own scripts so that
// the page finds `zorvHost` from its first statement.
QWebEngineScript host_bridge_script() {
  QWebEngineScript script;
  script.setName(QStringLiteral("zorv-host-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + "\n" +
                       read_resource(QStringLiteral(":/host/host_bridge.js")));
  return script;
}

// The local files among dropped URLs, as absolute, clean paths.
std::vector<std::string> local_paths(const QMimeData* mime) {
  std::vector<std::string> out;
  if (mime == nullptr || !mime->hasUrls()) return out;
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) continue;
    out.push_back(QDir::cleanPath(path).toStdString());
  }
  return out;
}

}  // namespace

// What the native side knows of the page's renderer, readable from the page's first statement.
QWebEngineScript renderer_facts_script(bool software_gl) {
  QWebEngineScript script;
  script.setName(QStringLiteral("zorv-host-renderer"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(
      QStringLiteral("Object.defineProperty(window, \"zorvHostRenderer\", { value: "
                     "Object.freeze({ software: %1 }), writable: false, configurable: false });")
          .arg(software_gl ? QStringLiteral("true") : QStringLiteral("false")));
  return script;
}

MainWindow::MainWindow(PageBridge* bridge, Hooks hooks, bool software_gl)
    : hooks_(std::move(hooks)) {
  setObjectName("main");
  setWindowTitle("Zorv");
  resize(kWidth, kHeight);
  setMinimumSize(kMinWidth, kMinHeight);
  auto* page = new AppPage(this);
  setPage(page);
  auto* profile = page->profile();
  if (profile->urlSchemeHandler(kPageScheme) == nullptr) {
    profile->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(profile));
  }
  // The page copies with the asynchronous clipboard API; it never reads the clipboard.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
  // No pop-ups: a script's window.open() gets null, and createWindow() refuses the rest.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  // The page cannot close, hide, move or resize its window: those go through the program's
  // own commands. Nothing is connected to its close request on purpose.
  connect(page, &QWebEnginePage::windowCloseRequested, this,
          [] { spdlog::info("Ignored the page's request to close its window"); });
  bridge->attach(page, this);
  // A command of the page runs on for as long as it takes; the page waits for its reply awake.
  connect(bridge, &PageBridge::calls_waiting, this, [this](bool waiting) {
    if (waiting) {
      begin_page_work();
    } else {
      end_page_work();
    }
  });
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("zorv"), bridge);
  page->setWebChannel(channel);
  page->scripts().insert(host_bridge_script());
  page->scripts().insert(renderer_facts_script(software_gl));
  // Out of sight the page is frozen, never discarded: it keeps where it was, and a command
  // that needs it wakes it (wake_page_for_command).
  page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  page_kept_alive_.store(page->lifecycleState() != QWebEnginePage::LifecycleState::Discarded);
  connect(page, &QWebEnginePage::lifecycleStateChanged, this,
          [this](QWebEnginePage::LifecycleState state) {
            page_kept_alive_.store(state != QWebEnginePage::LifecycleState::Discarded);
            spdlog::debug("Page lifecycle state {}", static_cast<int>(state));
            if (state == QWebEnginePage::LifecycleState::Active && hooks_.on_page_resumed) {
              hooks_.on_page_resumed();
            }
          });
  // On the offscreen platform the view's scene renders in software, yet where an OpenGL context
  // can be made (an X display beside it) the engine composites through OpenGL and hands the
  // scene textures its software renderer cannot draw: rendering it crashes the program. Such a
  // window is never on a screen, so its frames are left to the engine.
  if (QGuiApplication::platformName() == QStringLiteral("offscreen")) {
    QOpenGLContext probe;
    scene_takes_frames_ = !probe.create();
  }
  freeze_timer_ = new QTimer(this);
  freeze_timer_->setSingleShot(true);
  connect(freeze_timer_, &QTimer::timeout, this, [this] {
    // A page frozen before it has finished loading would never finish: the load's end
    // schedules the freeze again.
    if (in_sight() || page_loading_) return;
    // Work under way keeps the page awake: the freeze comes when the last of it ends.
    if (page_work_ > 0 || evaluations_ > 0) {
      freeze_when_idle_ = true;
      return;
    }
    QWebEnginePage* p = this->page();
    if (p == nullptr || p->lifecycleState() != QWebEnginePage::LifecycleState::Active) return;
    // The engine freezes only a page it takes for invisible; a minimised window's still is.
    if (p->isVisible()) p->setVisible(false);
    p->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
    take_frames_out_of_sight();
  });
  take_frames_timer_ = new QTimer(this);
  take_frames_timer_->setSingleShot(true);
  connect(take_frames_timer_, &QTimer::timeout, this, [this] { take_frames_out_of_sight(); });
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
            reload_after_renderer_ended(status, exit_code);
          });
  // The view's input widget exists once a renderer does, and is new after a renderer restart.
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    page_loading_ = true;
    // Evaluations sent to the document that goes may be dropped with it; a loading page is not
    // frozen before its load ends anyway.
    ++renderer_generation_;
    evaluations_ = 0;
    freeze_if_idle();
  });
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool) {
    watch_drops();
    page_loading_ = false;
    if (!in_sight()) freeze_page_later(kFreezeAfterHideMs);
  });
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) launch_.app_args.push_back(args[i].toStdString());
  if (qEnvironmentVariableIsSet(kChromiumFlagsEnv.data())) {
    launch_.env_flags = qEnvironmentVariable(kChromiumFlagsEnv.data()).toStdString();
  }
  setUrl(QUrl(QString::fromLatin1(kPageUrl)));
}

WebviewRuntime MainWindow::webview_runtime() const {
  return describe_webview_runtime(launch_, page_kept_alive_.load());
}

bool MainWindow::page_frozen() const {
  const QWebEnginePage* p = page();
  return p != nullptr && p->lifecycleState() != QWebEnginePage::LifecycleState::Active;
}

bool MainWindow::in_sight() const {
  return isVisible() && !isMinimized();
}

void MainWindow::wake_page_for_command() {
  if (in_sight()) return;
  resume_page();
  freeze_page_later(kFreezeAfterCommandMs);
}

void MainWindow::begin_page_work() {
  ++page_work_;
  wake_for_work();
}

void MainWindow::end_page_work() {
  if (page_work_ > 0) --page_work_;
  freeze_if_idle();
}

void MainWindow::wake_for_work() {
  if (in_sight() || !page_frozen()) return;
  resume_page();
  // Frozen again after the pause a command gets, or once the work ends if that is later.
  freeze_page_later(kFreezeAfterCommandMs);
}

void MainWindow::freeze_if_idle() {
  if (!freeze_when_idle_ || page_work_ > 0 || evaluations_ > 0) return;
  freeze_when_idle_ = false;
  // The pause before the freeze is over already.
  if (!in_sight()) freeze_page_later(0);
}

void MainWindow::evaluate(const QString& script, std::function<void(const QVariant&)> done) {
  QWebEnginePage* p = page();
  if (p == nullptr) return;
  ++evaluations_;
  wake_for_work();
  p->runJavaScript(script, [self = QPointer<MainWindow>(this), generation = renderer_generation_,
                            done = std::move(done)](const QVariant& result) {
    if (self != nullptr && generation == self->renderer_generation_) {
      --self->evaluations_;
      self->freeze_if_idle();
    }
    if (done) done(result);
  });
}

void MainWindow::freeze_page_later(int delay_ms) {
  freeze_when_idle_ = false;
  freeze_timer_->start(delay_ms);
}

void MainWindow::cancel_freeze() {
  freeze_when_idle_ = false;
  freeze_timer_->stop();
}

void MainWindow::resume_page() {
  QWebEnginePage* p = page();
  if (p == nullptr || p->lifecycleState() == QWebEnginePage::LifecycleState::Active) return;
  p->setLifecycleState(QWebEnginePage::LifecycleState::Active);
}

void MainWindow::reload_after_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status,
                                             int exit_code) {
  if (QCoreApplication::closingDown()) return;
  // The engine drops the evaluations the ended renderer had not answered.
  ++renderer_generation_;
  evaluations_ = 0;
  freeze_if_idle();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_renderer_end_ > std::chrono::minutes(1)) renderer_ends_ = 0;
  last_renderer_end_ = now;
  // 0 ms, then 1 s, 2 s, 4 s ... at most 30 s while it keeps ending within a minute.
  const int delay_ms =
      renderer_ends_ == 0 ? 0 : std::min(1000 << std::min(renderer_ends_ - 1, 5), 30000);
  ++renderer_ends_;
  const char* how = status == QWebEnginePage::CrashedTerminationStatus    ? "crashed"
                    : status == QWebEnginePage::KilledTerminationStatus   ? "was killed"
                    : status == QWebEnginePage::AbnormalTerminationStatus ? "ended abnormally"
                                                                          : "ended";
  spdlog::warn("The window's page renderer {} (exit code {}); loading the page again in {} ms", how,
               exit_code, delay_ms);
  QTimer::singleShot(delay_ms, this, [this] {
    QWebEnginePage* p = page();
    if (p == nullptr) return;
    // A page frozen out of sight is loaded running, and frozen again later like any other.
    if (p->lifecycleState() != QWebEnginePage::LifecycleState::Active) {
      p->setLifecycleState(QWebEnginePage::LifecycleState::Active);
    }
    p->load(QUrl(QString::fromLatin1(kPageUrl)));
  });
}

void MainWindow::setVisible(bool visible) {
  // Fitted to its screen and centred the first time it is shown; afterwards it stays where the
  // user put it.
  const bool first = visible && !placed_;
  if (first) {
    placed_ = true;
    fit_to_screen(true);
  }
  QWebEngineView::setVisible(visible);
  if (visible) follow_exposure();
  if (first) {
    if (QWindow* handle = windowHandle(); handle != nullptr) {
      connect(handle, &QWindow::screenChanged, this, [this](QScreen*) { fit_to_screen(false); });
    }
    if (!frame_margins().isNull()) {
      // A platform that frames the window itself knows the frame once the window exists.
      fit_to_screen(true);
    } else {
      awaiting_frame_ = true;
    }
    QTimer::singleShot(kAwaitFrameMs, this, [this] {
      if (!awaiting_frame_) return;
      awaiting_frame_ = false;
      if (!frame_margins().isNull()) fit_to_screen(true);
    });
  }
  // A window hidden before it was ever shown gets no hide event.
  if (!visible) freeze_page_later(kFreezeAfterHideMs);
}

// The engine's display compositor hands each frame it draws to the view's scene, and draws the
// next one only once the scene has taken it. A hidden widget's scene never renders, so the frame
// drawn after a hide (or every frame of a window hidden from the start) is never taken; with more
// damage waiting behind it, the compositor keeps its begin-frame source ticking at 60 Hz in our
// process for as long as the window stays out of sight, page frozen or not. Rendering the hidden
// scene once takes the frame: the compositor draws what it still owes, finds nothing more and
// stops ticking. It costs one render and read-back each time, only when the engine drew a frame.
void MainWindow::take_frames_out_of_sight() {
  if (!scene_takes_frames_) return;
  auto* scene = qobject_cast<QQuickWidget*>(focusProxy());
  if (scene == nullptr || scene->isVisible()) return;
  if (scene != scene_rendered_) {
    // A scene that was never shown has no renderer yet, and a grab would do nothing: a resize
    // to its own size sets one up (offscreen, as Qt Quick does for a widget grabbed before it
    // is shown) and renders it once. The page keeps its size, so the engine sees no change.
    QResizeEvent resize(scene->size(), scene->size());
    QCoreApplication::sendEvent(scene, &resize);
    scene_rendered_ = scene;
  }
  (void)scene->grabFramebuffer();
}

void MainWindow::watch_drops() {
  QWidget* proxy = focusProxy();
  if (proxy == nullptr || proxy == drop_target_) return;
  if (drop_target_ != nullptr) drop_target_->removeEventFilter(this);
  drop_target_ = proxy;
  drag_paths_.clear();
  proxy->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != drop_target_) return QWebEngineView::eventFilter(watched, event);
  // A frame of the engine reaches the scene as an update, which the scene batches behind a
  // short timer of its own and then skips while hidden: take the frame instead, after a pause
  // that gathers a burst into one render.
  if (event->type() == QEvent::Timer && !drop_target_->isVisible() &&
      !take_frames_timer_->isActive()) {
    take_frames_timer_->start(kTakeFramesAfterMs);
  }
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      drag_paths_ = local_paths(drag->mimeData());
      if (drag_paths_.empty()) break;  // text and links go to the page as usual
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::DragLeave:
      if (drag_paths_.empty()) break;
      drag_paths_.clear();
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      std::vector<std::string> paths = local_paths(drop->mimeData());
      // Some X drag sources no longer hand out their data once the button is up: the drag
      // is the one that entered, so its paths are those seen on the way in.
      if (paths.empty()) paths = std::move(drag_paths_);
      drag_paths_.clear();
      if (paths.empty()) break;
      drop->acceptProposedAction();
      if (hooks_.on_files_dropped) hooks_.on_files_dropped(std::move(paths));
      return true;
    }
    default:
      break;
  }
  return QWebEngineView::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  // Hidden without a tray icon, nothing on the desktop could show the window again.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    showMinimized();
    if (hooks_.on_close_minimized) hooks_.on_close_minimized();
    return;
  }
  hide();
  if (hooks_.on_close_hidden) hooks_.on_close_hidden();
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    minimized_.store(isMinimized());
    if (isMinimized()) {
      freeze_page_later(kFreezeAfterHideMs);
    } else if (isVisible()) {
      cancel_freeze();
      if (QWebEnginePage* p = page(); p != nullptr && !p->isVisible()) p->setVisible(true);
      resume_page();
    }
  } else if (event->type() == QEvent::ActivationChange) {
    const bool active = isActiveWindow();
    const bool gained = active && !focused_.exchange(active);
    focused_.store(active);
    if (gained && hooks_.on_focus_gained) hooks_.on_focus_gained();
  }
  QWebEngineView::changeEvent(event);
}

void MainWindow::showEvent(QShowEvent* event) {
  shown_.store(true);
  QWebEngineView::showEvent(event);
  // Shown, the scene renders on its own and has set up its renderer from the window's.
  if (auto* scene = qobject_cast<QQuickWidget*>(focusProxy()); scene != nullptr) {
    scene_rendered_ = scene;
  }
  if (isMinimized()) return;
  cancel_freeze();
  resume_page();
}

void MainWindow::hideEvent(QHideEvent* event) {
  shown_.store(false);
  QWebEngineView::hideEvent(event);
  freeze_page_later(kFreezeAfterHideMs);
}

}  // namespace zorv::desktop
