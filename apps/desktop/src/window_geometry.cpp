#include <QMoveEvent>
#include <QScreen>
#include <QWindow>

#include "main_window.hpp"
#include "window_fit.hpp"

// The main window's size and place on its screen, with the window manager's frame counted.

namespace zorv::desktop {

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

}  // namespace zorv::desktop
