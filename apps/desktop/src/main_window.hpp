#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "webview_runtime.hpp"

namespace zorv::desktop {

inline constexpr char kPageScheme[] = "webui";
inline constexpr char kPageUrl[] = "webui://localhost/index.html";

// Must run before the QApplication exists.
void register_page_scheme();

// Serves the embedded page files under the page scheme.
class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// The object the page reaches through the web channel as `zorv`.
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  using InvokeFn =
      std::function<void(const QString& call_id, const QString& name, const QString& args_json)>;
  using EventFn = std::function<void(const QString& name, const QString& payload_json)>;
  PageBridge(InvokeFn on_invoke, EventFn on_page_event, QObject* parent = nullptr)
      : QObject(parent),
        on_invoke_(std::move(on_invoke)),
        on_page_event_(std::move(on_page_event)) {}

 public slots:
  void invoke(const QString& call_id, const QString& name, const QString& args_json);
  // An event raised by the page for the native listeners.
  void emitEvent(const QString& name, const QString& payload_json);

 signals:
  void reply(const QString& call_id, bool ok, const QString& payload);
  void event(const QString& name, const QString& payload_json);

 private:
  InvokeFn on_invoke_;
  EventFn on_page_event_;
};

// The main window ("main"): a web view that hides instead of closing and keeps its
// visibility readable from any thread.
class MainWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> on_close_hidden;
    std::function<void()> on_focus_gained;
  };
  MainWindow(PageBridge* bridge, Hooks hooks);

  [[nodiscard]] bool shown() const noexcept { return shown_.load(); }
  [[nodiscard]] bool minimized() const noexcept { return minimized_.load(); }
  [[nodiscard]] bool focused() const noexcept { return focused_.load(); }
  // The switches the engine was started with and the page's lifecycle now; any thread.
  [[nodiscard]] WebviewRuntime webview_runtime() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Hooks hooks_;
  std::atomic<bool> shown_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> focused_{false};
  // Fixed once the engine exists: it reads its switches only when it starts.
  EngineLaunch launch_;
  std::atomic<bool> lifecycle_active_{false};
};

}  // namespace zorv::desktop
