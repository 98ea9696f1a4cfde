// A real main window with its real page, offscreen (or on the display the test runs under).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWindow>

#include "main_window.hpp"
#include "page_assets.hpp"

namespace zorv::desktop {
namespace {

// Runs the event loop until `done` holds or the deadline passes; answers `done()`.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The result of `script` run in the window's page, or nothing once the deadline has passed. The
// window keeps its page awake for it, hidden or not.
std::optional<QString> try_eval(MainWindow* window, const QString& script,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // Shared with the callback, which may come after the deadline.
  auto result = std::make_shared<std::optional<QString>>();
  window->evaluate(script, [result](const QVariant& v) { *result = v.toString(); });
  spin_until([&] { return result->has_value(); }, limit);
  return *result;
}

QString eval(MainWindow* window, const QString& script) {
  const std::optional<QString> out = try_eval(window, script);
  EXPECT_TRUE(out.has_value()) << "no result within 30 s for " << script.toStdString();
  return out.value_or(QString());
}

// The window with a bridge whose commands all fail (the page copes) and whose dropped paths go
// to the page as the program sends them.
struct Window {
  std::vector<std::vector<std::string>> drops;
  int closed_hidden = 0;
  int closed_minimized = 0;
  int resumed = 0;
  // The page's calls of "slow" are answered only when the test replies to them.
  std::vector<QString> held_calls;
  PageBridge* bridge = nullptr;
  MainWindow* window = nullptr;
  bool loaded = false;

  // `shown`: shown at once, as a start that shows the window does; otherwise hidden from the
  // start, as a start in the tray does.
  explicit Window(bool shown = true) {
    bridge = new PageBridge(
        [this](const QString& id, const QString& name, const QString&) {
          if (name == QStringLiteral("slow")) {
            held_calls.push_back(id);
            return;
          }
          Q_EMIT bridge->reply(id, false, QStringLiteral("not in this test"));
        },
        [](const QString&, const QString&) {});
    window = new MainWindow(bridge, MainWindow::Hooks{
                                        .on_close_hidden = [this] { ++closed_hidden; },
                                        .on_close_minimized = [this] { ++closed_minimized; },
                                        .on_page_resumed = [this] { ++resumed; },
                                        .on_focus_gained = {},
                                        .on_files_dropped =
                                            [this](std::vector<std::string> paths) {
                                              QStringList quoted;
                                              for (const auto& p : paths) {
                                                quoted << QString::fromStdString("\"" + p + "\"");
                                              }
                                              drops.push_back(paths);
                                              Q_EMIT bridge->event(
                                                  QStringLiteral("zorv://file-drop"),
                                                  "{\"paths\":[" + quoted.join(',') + "]}");
                                            },
                                    });
    QObject::connect(window->page(), &QWebEnginePage::loadFinished,
                     [this](bool ok) { loaded = ok; });
    if (shown) {
      window->show();
    } else {
      window->hide();
    }
    EXPECT_TRUE(spin_until([this] { return loaded && window->focusProxy() != nullptr; }));
    // The page's own listener records what arrives.
    EXPECT_TRUE(host_script_ran()) << "the page's host script did not run within 30 s";
    eval(window,
         "window.__drops = []; window.zorvHost.event.listen('zorv://file-drop', "
         "(e) => window.__drops.push(e.payload)); 'ok'");
  }
  ~Window() {
    delete window;
    delete bridge;
  }

  // Whether the page's host script has run within 30 s, asked again while the page loads.
  bool host_script_ran() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30'000) {
      const auto left = std::chrono::milliseconds(30'000 - timer.elapsed());
      if (try_eval(window, "typeof window.zorvHost", left) == QStringLiteral("object")) return true;
      spin_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
  }

  // A drag entering the view's input widget and dropped there; `at_drop` is what the drop
  // itself still carries (some X drag sources hand out nothing once the button is up).
  void drop(const QList<QUrl>& urls, std::optional<QList<QUrl>> at_drop = std::nullopt) {
    QMimeData mime;
    mime.setUrls(urls);
    QMimeData dropped_mime;
    dropped_mime.setUrls(at_drop.value_or(urls));
    QWidget* target = window->focusProxy();
    const QPoint at(200, 200);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &dropped_mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &dropped);
  }
};

TEST(MainWindow, DroppedLocalFilesReachThePageAsAbsolutePaths) {
  Window w;
  w.drop({QUrl::fromLocalFile("/tmp/notes one.md"), QUrl("https://example.com/x.md"),
          QUrl::fromLocalFile("/tmp/sub/../chat.json")});
  ASSERT_TRUE(spin_until([&] { return eval(w.window, "window.__drops.length") == "1"; }));
  EXPECT_EQ(eval(w.window, "JSON.stringify(window.__drops)"),
            R"([{"paths":["/tmp/notes one.md","/tmp/chat.json"]}])");

  w.drop({QUrl::fromLocalFile("/tmp/export.zip")}, QList<QUrl>{});
  ASSERT_TRUE(spin_until([&] { return eval(w.window, "window.__drops.length") == "2"; }));
  EXPECT_EQ(eval(w.window, "JSON.stringify(window.__drops[1])"),
            R"({"paths":["/tmp/export.zip"]})");

  // Links and other remote URLs are not file drops; the page keeps its own origin.
  w.drop({QUrl("https://example.com/page.html")});
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(w.drops.size(), 2u);
  EXPECT_TRUE(is_app_origin(w.window->page()->url()));
}

// The default size and the minimum where they fit the screen the window opens on, cut to its
// available area where they do not (the offscreen platform's screen is smaller than both).
TEST(MainWindow, OpensAtItsSizeCentredAndNoSmallerThanItsMinimum) {
  Window w;
  const QRect screen = w.window->screen()->availableGeometry();
  const QMargins m = w.window->windowHandle()->frameMargins();
  const int room_w = screen.width() - m.left() - m.right();
  const int room_h = screen.height() - m.top() - m.bottom();
  const QSize min(std::min(MainWindow::kMinWidth, room_w),
                  std::min(MainWindow::kMinHeight, room_h));
  EXPECT_EQ(w.window->size(),
            QSize(std::min(MainWindow::kWidth, room_w), std::min(MainWindow::kHeight, room_h)));
  EXPECT_EQ(w.window->minimumSize(), min);
  EXPECT_EQ(w.window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  const QRect frame = w.window->frameGeometry();
  EXPECT_TRUE(screen.contains(frame))
      << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
  EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
  w.window->resize(400, 300);
  EXPECT_EQ(w.window->size(), min);
}

using Lifecycle = QWebEnginePage::LifecycleState;

// Out of sight the page is frozen (kept, not discarded) and runs again where it was when the
// window comes back; a command of the UI bridge wakes it while the window stays hidden.
TEST(MainWindow, AHiddenWindowsPageIsFrozenAndResumes) {
  Window w;
  QWebEnginePage* page = w.window->page();
  eval(w.window, "window.__kept = 41; 'ok'");
  w.window->hide();
  EXPECT_EQ(page->lifecycleState(), Lifecycle::Active);  // it takes in the hide first
  ASSERT_TRUE(spin_until([&] { return page->lifecycleState() == Lifecycle::Frozen; }));
  EXPECT_TRUE(w.window->page_frozen());

  const int resumed = w.resumed;
  w.window->wake_page_for_command();
  EXPECT_EQ(page->lifecycleState(), Lifecycle::Active);
  EXPECT_EQ(w.resumed, resumed + 1);
  EXPECT_EQ(eval(w.window, "String(window.__kept + 1)"), "42");
  ASSERT_TRUE(spin_until([&] { return page->lifecycleState() == Lifecycle::Frozen; }));

  w.window->show();
  EXPECT_EQ(page->lifecycleState(), Lifecycle::Active);
  EXPECT_EQ(eval(w.window, "String(window.__kept)"), "41");
  EXPECT_FALSE(w.window->page_frozen());
}

// Work of the page keeps a hidden window's page awake for as long as it runs: a call of the page
// waiting for a command slower than the pause before a freeze, and an evaluation sent meanwhile.
// Once the reply is in, the page is frozen as after any command.
TEST(MainWindow, AHiddenPageStaysAwakeWhileItsCallWaits) {
  Window w(false);
  QWebEnginePage* page = w.window->page();
  eval(w.window,
       "window.zorvHost.core.invoke('slow', {}).catch((e) => { window.__answer = String(e); }); "
       "'ok'");
  ASSERT_TRUE(spin_until([&] { return w.held_calls.size() == 1; }));
  QElapsedTimer waiting;
  waiting.start();
  bool frozen = false;
  spin_until([&] {
    frozen = frozen || page->lifecycleState() != Lifecycle::Active;
    return waiting.elapsed() > MainWindow::kFreezeAfterCommandMs + 1500;
  });
  EXPECT_FALSE(frozen) << "frozen while its call waited";
  EXPECT_EQ(eval(w.window, "String(window.__answer)"), "undefined");
  Q_EMIT w.bridge->reply(w.held_calls.front(), false, QStringLiteral("slow and done"));
  ASSERT_TRUE(spin_until([&] { return eval(w.window, "String(window.__answer)") != "undefined"; }));
  EXPECT_NE(eval(w.window, "String(window.__answer)").indexOf("slow and done"), -1);
  ASSERT_TRUE(spin_until([&] { return page->lifecycleState() == Lifecycle::Frozen; }))
      << "not frozen once the call was answered";
}

// How many different colours a grid of points across the image holds: a blank view has one.
int colours_across(const QImage& image) {
  if (image.width() < 16 || image.height() < 16) return 0;
  QSet<QRgb> seen;
  for (int y = image.height() / 16; y < image.height(); y += image.height() / 8) {
    for (int x = image.width() / 16; x < image.width(); x += image.width() / 8) {
      seen.insert(image.pixel(x, y));
    }
  }
  return static_cast<int>(seen.size());
}

// A window kept in the tray from the start renders its hidden view to hand the engine's frames
// back (so the engine's compositor can sleep); that must not cost the first show: the page
// runs again where it was and the view draws it.
TEST(MainWindow, AWindowHiddenFromTheStartShowsItsPageWhereItWas) {
  Window w(false);
  QWebEnginePage* page = w.window->page();
  eval(w.window, "window.__kept = 7; 'ok'");
  ASSERT_TRUE(spin_until([&] { return page->lifecycleState() == Lifecycle::Frozen; }));
  // Long enough for a frame drawn after the freeze to be taken.
  QElapsedTimer settle;
  settle.start();
  spin_until([&] { return settle.elapsed() > 2 * MainWindow::kTakeFramesAfterMs + 500; });

  w.window->show();
  EXPECT_EQ(page->lifecycleState(), Lifecycle::Active);
  EXPECT_EQ(eval(w.window, "String(window.__kept)"), "7");
  // What the screen shows of the window, composed as the user sees it.
  const auto on_screen = [&] {
    return w.window->screen()->grabWindow(w.window->winId()).toImage();
  };
  EXPECT_TRUE(spin_until([&] { return colours_across(on_screen()) > 2; }))
      << "the shown view stays blank";
}

// Without a tray nothing could show a hidden window again: closing minimises it instead.
TEST(MainWindow, ClosingWithoutATrayMinimises) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray host is running";
  Window w;
  EXPECT_FALSE(w.window->close());
  EXPECT_TRUE(w.window->isMinimized());
  EXPECT_TRUE(w.window->isVisible());
  EXPECT_EQ(w.closed_minimized, 1);
  EXPECT_EQ(w.closed_hidden, 0);
}

// A renderer that dies (the out-of-memory killer takes the engine's renderers first) leaves no
// blank window: the page is loaded again, running its host script, hidden or shown. One window
// lives through both, hidden from the start and then shown, as the program's one window does: a
// page built in the same engine right after another page's renderer was killed may miss its
// document-creation scripts, which the program, whose page lives as long as it does, never meets.
TEST(MainWindow, APageWhoseRendererDiesIsLoadedAgain) {
  Window w(false);
  QWebEnginePage* page = w.window->page();
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "hidden");
    if (shown) w.window->show();
    eval(w.window, "window.__kept = 1; 'ok'");
    if (!shown) {
      ASSERT_TRUE(spin_until([&] { return page->lifecycleState() == Lifecycle::Frozen; }));
    }
    const qint64 renderer = page->renderProcessPid();
    ASSERT_GT(renderer, 0);
    w.loaded = false;
    ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
    ASSERT_TRUE(spin_until([&] {
      return w.loaded && page->renderProcessPid() > 0 && page->renderProcessPid() != renderer;
    })) << "the page was not loaded again";
    ASSERT_TRUE(w.host_script_ran())
        << "the reloaded page's host script did not run within 30 s of the load";
    EXPECT_EQ(eval(w.window, "String(window.__kept)"), "undefined") << "a new document";
  }
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file of the table comes back byte for byte as it is in the source tree.
TEST(PageAssetTable, EveryKeyHoldsItsSourceFile) {
  for (std::string_view key : page_asset_keys()) {
    QFile resource(QStringLiteral(":/page") + QString::fromUtf8(key.data(), key.size()));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly)) << key;
    const QByteArray got = resource.readAll();
    const std::string source = key.starts_with("/vendor/")
                                   ? std::string(ZORV_THREE_DIR) + std::string(key.substr(7))
                                   : std::string(ZORV_UI_DIR) + std::string(key);
    const std::string want = file_bytes(source);
    ASSERT_FALSE(want.empty()) << source;
    EXPECT_EQ(std::string(got.constData(), got.size()), want) << key;
  }
}

}  // namespace
}  // namespace zorv::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  zorv::desktop::register_page_scheme();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
