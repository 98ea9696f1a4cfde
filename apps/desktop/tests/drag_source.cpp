// Drags the files named on its command line out of a small window, as a file manager does: the
// drag starts when the left button goes down on the window and drops where it comes up. The
// window sits at the top-left corner of the X screen; it prints "ready" once shown and the
// drop's outcome when the drag ends. For the window's file-drop test on a private X server.
#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class DragSource final : public QWidget {
 public:
  explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
    setWindowTitle(QStringLiteral("zorv-drag-source"));
    setWindowFlag(Qt::FramelessWindowHint);
    setGeometry(0, 0, 120, 120);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || dragging_) return;
    dragging_ = true;
    auto* mime = new QMimeData;
    mime->setUrls(urls_);
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    std::printf("dropped %s\n", action == Qt::IgnoreAction ? "nowhere" : "on a target");
    std::fflush(stdout);
    QCoreApplication::quit();
  }

 private:
  QList<QUrl> urls_;
  bool dragging_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (int i = 1; i < argc; ++i) urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
  DragSource source(urls);
  source.show();
  QTimer::singleShot(200, [] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  // A test that never drags must not leave this behind.
  QTimer::singleShot(120'000, [] { QCoreApplication::exit(2); });
  return app.exec();
}
