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

// The file dialog's icons and type column, told from the name alone. Qt's own provider opens
// each file it lists and reads its start to tell its type; closing that descriptor of a
// database of the home would drop this process's SQLite locks on it.
class NameOnlyIconProvider final : public QFileIconProvider {
 public:
  QIcon icon(const QFileInfo& info) const override {
    return QFileIconProvider::icon(info.isDir() ? QFileIconProvider::Folder
                                                : QFileIconProvider::File);
  }
  QString type(const QFileInfo& info) const override {
    if (info.isDir()) return QStringLiteral("Folder");
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? QStringLiteral("File") : suffix + QStringLiteral(" file");
  }
};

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

QString json_text(const QJsonValue& value) {
  if (value.isArray())
    return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
  if (value.isString()) {
    // A lone string is not a JSON document for QJsonDocument: wrap and unwrap it.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
  }
  return QStringLiteral("null");
}

// "Name (*.a *.b)" from the page's {name, extensions}; extensions are bare ("png") or "*".
QStringList name_filters(const QJsonArray& filters) {
  QStringList out;
  for (const QJsonValue& f : filters) {
    const QJsonObject filter = f.toObject();
    QStringList patterns;
    for (const QJsonValue& e : filter.value(QStringLiteral("extensions")).toArray()) {
      QString ext = e.toString().trimmed();
      while (ext.startsWith('.')) ext.remove(0, 1);
      if (ext == QStringLiteral("*")) {
        patterns << QStringLiteral("*");
        continue;
      }
      // Only plain extensions: a filter is a glob, and the page has no reason to send one.
      static const QRegularExpression plain(
          QStringLiteral("^[A-Za-z0-9_+-][A-Za-z0-9_.+-]{0,31}$"));
      if (plain.match(ext).hasMatch()) patterns << QStringLiteral("*.") + ext;
    }
    if (patterns.isEmpty()) continue;
    QString name = filter.value(QStringLiteral("name")).toString().trimmed();
    name.remove('(').remove(')');
    if (name.isEmpty()) name = QStringLiteral("Files");
    out << QStringLiteral("%1 (%2)").arg(name, patterns.join(' '));
  }
  return out;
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

// The X11 window manager's virtual desktops, read and asked for over Qt's own connection.

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t existing_atom(xcb_connection_t* c, std::string_view name) {
  const XcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t prop) {
  const XcbReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, prop, XCB_ATOM_CARDINAL, 0, 1),
                             nullptr),
      &std::free);
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace

bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

void register_page_scheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // No LocalAccessAllowed: the page has no business with file: URLs. CORS is on because
  // module scripts are fetched in CORS mode.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_app_origin(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  const auto key =
      resolve_page_asset(std::string_view(path.constData(), path.size()), page_asset_keys());
  if (!key) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QFile file(QString::fromUtf8(kPageResourceRoot.data(), kPageResourceRoot.size()) +
             QString::fromStdString(*key));
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  const std::string_view mime = page_asset_mime(*key);
  job->reply(QByteArray(mime.data(), static_cast<qsizetype>(mime.size())), buffer);
}

PageBridge::PageBridge(InvokeFn on_invoke, EventFn on_page_event, QObject* parent)
    : QObject(parent), on_invoke_(std::move(on_invoke)), on_page_event_(std::move(on_page_event)) {
  connect(this, &PageBridge::reply, this, [this](const QString& call_id, bool, const QString&) {
    if (calls_in_flight_.remove(call_id) && calls_in_flight_.isEmpty()) {
      Q_EMIT calls_waiting(false);
    }
  });
}

void PageBridge::call_started(const QString& call_id) {
  if (calls_in_flight_.contains(call_id)) return;
  calls_in_flight_.insert(call_id);
  if (calls_in_flight_.size() == 1) Q_EMIT calls_waiting(true);
}

void PageBridge::attach(QWebEnginePage* page, QWidget* dialog_parent) {
  page_ = page;
  dialog_parent_ = dialog_parent;
}

bool PageBridge::from_app_page() const {
  if (page_ == nullptr) return false;
  if (is_app_origin(page_->url())) return true;
  spdlog::warn("Ignored a host call from a page outside the app origin");
  return false;
}

void PageBridge::invoke(const QString& call_id, const QString& name, const QString& args_json) {
  if (!from_app_page()) return;
  call_started(call_id);
  on_invoke_(call_id, name, args_json);
}

void PageBridge::emitEvent(const QString& name, const QString& payload_json) {
  if (!from_app_page()) return;
  on_page_event_(name, payload_json);
}

void PageBridge::dialog(const QString& call_id, const QString& kind, const QString& options_json) {
  if (!from_app_page()) return;
  if (kind != QLatin1String("open") && kind != QLatin1String("save")) {
    Q_EMIT reply(call_id, false, QStringLiteral("Unknown dialog kind"));
    return;
  }
  if (open_dialog_ != nullptr) {
    Q_EMIT reply(call_id, false, QStringLiteral("A file dialog is already open"));
    return;
  }
  const QJsonObject options = QJsonDocument::fromJson(options_json.toUtf8()).object();
  const bool save = kind == QLatin1String("save");
  const bool directory = !save && options.value(QStringLiteral("directory")).toBool(false);
  const bool multiple = !save && options.value(QStringLiteral("multiple")).toBool(false);

  auto* dlg = new QFileDialog(dialog_parent_);
  open_dialog_ = dlg;
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's own dialog: the same everywhere, and answerable from a test's X server.
  dlg->setOption(QFileDialog::DontUseNativeDialog, true);
  static NameOnlyIconProvider icon_provider;
  dlg->setIconProvider(&icon_provider);
  dlg->setWindowModality(Qt::WindowModal);
  const QString title = options.value(QStringLiteral("title")).toString();
  if (!title.isEmpty()) dlg->setWindowTitle(title);
  dlg->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  if (save) {
    dlg->setFileMode(QFileDialog::AnyFile);
  } else if (directory) {
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dlg->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (!directory) {
    const QStringList filters = name_filters(options.value(QStringLiteral("filters")).toArray());
    if (!filters.isEmpty()) dlg->setNameFilters(filters);
  }
  const QString default_path = options.value(QStringLiteral("defaultPath")).toString();
  if (!default_path.isEmpty()) {
    // A bare name ("zorv-backup.zorv-bundle") is suggested in the home folder, not in whatever
    // folder the program happened to start in.
    const QFileInfo info(QDir::isAbsolutePath(default_path) ? default_path
                                                            : QDir::home().filePath(default_path));
    if (info.isDir()) {
      dlg->setDirectory(info.absoluteFilePath());
    } else {
      if (info.absoluteDir().exists()) dlg->setDirectory(info.absolutePath());
      dlg->selectFile(info.fileName());
    }
  } else {
    // The user's own folders, not the folder the program runs in (its data folder).
    dlg->setDirectory(QDir::homePath());
  }
  connect(dlg, &QDialog::finished, this, [this, dlg, call_id, multiple](int result) {
    QJsonValue answer = QJsonValue::Null;
    const QStringList files = result == QDialog::Accepted ? dlg->selectedFiles() : QStringList{};
    if (!files.isEmpty()) {
      if (multiple) {
        QJsonArray list;
        for (const QString& f : files) list.append(QDir::cleanPath(f));
        answer = list;
      } else {
        answer = QDir::cleanPath(files.first());
      }
    }
    Q_EMIT reply(call_id, true, json_text(answer));
  });
  dlg->open();
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_app_origin(url)) return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
  // Only the scheme: a refused address may carry anything.
  spdlog::warn("Refused a navigation of the window to a {} URL", url.scheme().toStdString());
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  spdlog::warn("Refused a new window opened by the page");
  return nullptr;
}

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

QMargins MainWindow::frame_margins() const {
  const QWindow* handle = windowHandle();
  return handle != nullptr ? handle->frameMargins() : QMargins();
}

void MainWindow::fit_to_screen(bool place) {
  QScreen* s = screen();
  if (s == nullptr) return;
  // In device-independent pixels, after the panels: a scaled screen offers fewer of them.
  const QRect area = s->availableGeometry();
  const QMargins m = frame_margins();
  const WindowFit fit = fit_window(kWidth, kHeight, kMinWidth, kMinHeight,
                                   {area.x(), area.y(), area.width(), area.height()},
                                   {m.left(), m.top(), m.right(), m.bottom()});
  setMinimumSize(fit.min_width, fit.min_height);
  if (!place) return;
  resize(fit.client.width, fit.client.height);
  // move() places the frame's corner, which lies the margins above and left of the client's.
  move(fit.client.x - m.left(), fit.client.y - m.top());
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  // The window manager has framed the window: place it again with the frame counted.
  if (awaiting_frame_ && !frame_margins().isNull()) {
    awaiting_frame_ = false;
    fit_to_screen(true);
  }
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

bool MainWindow::move_to_current_desktop() {
  auto* x11 =
      qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr) return false;
  xcb_connection_t* c = x11->connection();
  if (c == nullptr) return false;
  const auto win = static_cast<xcb_window_t>(winId());
  const XcbReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr), &std::free);
  if (!geometry) return false;
  const xcb_window_t root = geometry->root;
  const xcb_atom_t current_atom = existing_atom(c, "_NET_CURRENT_DESKTOP");
  const xcb_atom_t desktop_atom = existing_atom(c, "_NET_WM_DESKTOP");
  if (current_atom == XCB_ATOM_NONE || desktop_atom == XCB_ATOM_NONE) return false;
  const auto current = cardinal(c, root, current_atom);
  if (!current) return false;  // no manager that keeps desktops
  const auto on = cardinal(c, win, desktop_atom);
  if (on && (*on == *current || *on == kAllDesktops)) return false;
  // The request a pager or an application sends: to the root, for the manager to carry out.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = win;
  message.type = desktop_atom;
  message.data.data32[0] = *current;
  message.data.data32[1] = 1;  // source indication: an application
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  return true;
}

void MainWindow::follow_exposure() {
  if (covered_filter_ != nullptr) return;
  auto* x11 =
      qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* c = x11->connection();
  const auto win = static_cast<xcb_window_t>(winId());
  // The X server reports a window's visibility only to a client that asks for it.
  const XcbReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, win), nullptr), &std::free);
  if (!attributes) return;
  if ((attributes->your_event_mask & XCB_EVENT_MASK_VISIBILITY_CHANGE) == 0) {
    const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
    xcb_change_window_attributes(c, win, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
  }
  covered_filter_ = std::make_unique<CoveredFilter>(this, win);
  qApp->installNativeEventFilter(covered_filter_.get());
}

void MainWindow::set_covered(bool covered) {
  // Minimised and hidden windows are handled by their own events; this is the covered one.
  if (!in_sight()) return;
  QWebEnginePage* p = page();
  if (p == nullptr || p->isVisible() == !covered) return;
  spdlog::debug("Window {}: its page is {}", covered ? "covered" : "uncovered",
                covered ? "hidden" : "shown");
  p->setVisible(!covered);
}

bool MainWindow::CoveredFilter::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY) return false;
  const auto* visibility = static_cast<const xcb_visibility_notify_event_t*>(message);
  if (visibility->window != window_) return false;
  window_owner_->set_covered(visibility->state == XCB_VISIBILITY_FULLY_OBSCURED);
  return false;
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
