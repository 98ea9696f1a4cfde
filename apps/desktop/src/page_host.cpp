#include "page_host.hpp"

#include <string>
#include <string_view>

#include <spdlog/spdlog.h>
#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "page_assets.hpp"

// The page's host: its scheme and origin, the files it is served, its host bridge (calls,
// events, the native file dialogs) and the navigation it may make.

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

}  // namespace zorv::desktop
