#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

class QFileDialog;
class QWidget;

namespace zorv::desktop {

inline constexpr char kPageScheme[] = "webui";
inline constexpr char kPageHost[] = "localhost";
inline constexpr char kPageUrl[] = "webui://localhost/index.html";

// Whether `url` belongs to the program's own page origin, the only one the window shows and
// the only one whose calls the native side answers.
bool is_app_origin(const QUrl& url);

// Must run before the QApplication exists.
void register_page_scheme();

// Serves the page files compiled into the program; nothing else, nothing from disk.
class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// The object the page reaches through the web channel as `zorv`. Calls are answered only while
// the attached page shows the app origin.
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  using InvokeFn =
      std::function<void(const QString& call_id, const QString& name, const QString& args_json)>;
  using EventFn = std::function<void(const QString& name, const QString& payload_json)>;
  PageBridge(InvokeFn on_invoke, EventFn on_page_event, QObject* parent = nullptr);

  // The page whose origin gates the calls, and the window the file dialogs belong to.
  void attach(QWebEnginePage* page, QWidget* dialog_parent);

 public slots:
  void invoke(const QString& call_id, const QString& name, const QString& args_json);
  // An event raised by the page for the native listeners.
  void emitEvent(const QString& name, const QString& payload_json);
  // A file dialog, `kind` "open" or "save", with the page's options; answered through `reply`
  // with a path, a list of paths (`multiple`) or null when cancelled.
  void dialog(const QString& call_id, const QString& kind, const QString& options_json);

 signals:
  void reply(const QString& call_id, bool ok, const QString& payload);
  void event(const QString& name, const QString& payload_json);
  // The page has a call waiting for its reply (`waiting`), or none any more.
  void calls_waiting(bool waiting);

 private:
  [[nodiscard]] bool from_app_page() const;
  void call_started(const QString& call_id);

  InvokeFn on_invoke_;
  EventFn on_page_event_;
  QPointer<QWebEnginePage> page_;
  QPointer<QWidget> dialog_parent_;
  QPointer<QFileDialog> open_dialog_;
  // The page's calls not yet replied to.
  QSet<QString> calls_in_flight_;
};

// The page of the main window: it stays on the app origin and opens no other window.
class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

}  // namespace zorv::desktop
