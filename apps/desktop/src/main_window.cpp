#include "main_window.hpp"

#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace zorv::desktop {

namespace {

QByteArray mime_for(const QString& path) {
  if (path.endsWith(".html")) return "text/html";
  if (path.endsWith(".js")) return "text/javascript";
  if (path.endsWith(".css")) return "text/css";
  if (path.endsWith(".json")) return "application/json";
  if (path.endsWith(".svg")) return "image/svg+xml";
  if (path.endsWith(".png")) return "image/png";
  return "application/octet-stream";
}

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

}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  QString path = job->requestUrl().path();
  if (path.isEmpty() || path == "/") path = "/index.html";
  // Only plain file names under the page folder; no way out of it.
  if (path.contains("..")) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  const QString resource =
      path == "/qwebchannel.js" ? QStringLiteral(":/qtwebchannel/qwebchannel.js") : ":/ui" + path;
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime_for(path), buffer);
}

void PageBridge::invoke(const QString& call_id, const QString& name, const QString& args_json) {
  on_invoke_(call_id, name, args_json);
}

void PageBridge::emitEvent(const QString& name, const QString& payload_json) {
  on_page_event_(name, payload_json);
}

MainWindow::MainWindow(PageBridge* bridge, Hooks hooks) : hooks_(std::move(hooks)) {
  setObjectName("main");
  setWindowTitle("Zorv");
  resize(1280, 800);
  auto* profile = page()->profile();
  if (profile->urlSchemeHandler(kPageScheme) == nullptr) {
    profile->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(profile));
  }
  auto* channel = new QWebChannel(page());
  channel->registerObject(QStringLiteral("zorv"), bridge);
  page()->setWebChannel(channel);
  page()->scripts().insert(host_bridge_script());
  // A hidden window's page must keep answering commands and bridge calls.
  page()->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  lifecycle_active_.store(page()->lifecycleState() == QWebEnginePage::LifecycleState::Active);
  connect(page(), &QWebEnginePage::lifecycleStateChanged, this,
          [this](QWebEnginePage::LifecycleState state) {
            lifecycle_active_.store(state == QWebEnginePage::LifecycleState::Active);
          });
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) launch_.app_args.push_back(args[i].toStdString());
  if (qEnvironmentVariableIsSet(kChromiumFlagsEnv.data())) {
    launch_.env_flags = qEnvironmentVariable(kChromiumFlagsEnv.data()).toStdString();
  }
  setUrl(QUrl(QString::fromLatin1(kPageUrl)));
}

WebviewRuntime MainWindow::webview_runtime() const {
  return describe_webview_runtime(launch_, lifecycle_active_.load());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
  if (hooks_.on_close_hidden) hooks_.on_close_hidden();
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    minimized_.store(isMinimized());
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
}

void MainWindow::hideEvent(QHideEvent* event) {
  shown_.store(false);
  QWebEngineView::hideEvent(event);
}

}  // namespace zorv::desktop
