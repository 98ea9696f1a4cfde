#include "tray.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

namespace zorv::desktop {

namespace {

struct MenuItem {
  const char* id;  // nullptr: separator
  const char* label;
};

constexpr MenuItem kMenu[] = {
    {"tray_show", "Show Zorv"},
    {"tray_hide", "Hide to Tray (0% GPU)"},
    {nullptr, nullptr},
    {"tray_sleep_now", "Sleep Now (0% GPU & CPU)"},
    {"tray_wake_now", "Wake Zorv"},
    {"tray_sync_now", "Sync Agent Chats Now"},
    {"tray_vram_status", "Show GPU VRAM & Sleep Status"},
    {nullptr, nullptr},
    {"tray_quit", "Quit Zorv"},
};

}  // namespace

// Drawn at run time: the program ships no image file of its own.
QIcon application_icon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2f, 0x6f, 0xeb));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(4, 4, 56, 56);
  painter.setPen(QPen(Qt::white, 6));
  painter.drawLine(20, 20, 44, 20);
  painter.drawLine(44, 20, 20, 44);
  painter.drawLine(20, 44, 44, 44);
  return QIcon(pixmap);
}

Tray::Tray(Handlers handlers, QObject* parent) : QObject(parent), handlers_(std::move(handlers)) {
  setObjectName(kTrayId);
  for (const MenuItem& item : kMenu) {
    if (item.id == nullptr) {
      menu_.addSeparator();
      continue;
    }
    // Labels are shown as written: '&' is not an accelerator marker here.
    QAction* action = menu_.addAction(QString(item.label).replace('&', "&&"));
    action->setObjectName(item.id);
    action->setEnabled(true);
    const std::string id = item.id;
    connect(action, &QAction::triggered, this, [this, id] {
      if (handlers_.on_menu_item) handlers_.on_menu_item(id);
    });
  }
  // The application's window icon; without one the icon has no image.
  icon_.setIcon(QGuiApplication::windowIcon());
  icon_.setToolTip(QString::fromUtf8(kTrayInitialTooltip));
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger && handlers_.on_left_click) handlers_.on_left_click();
  });
  icon_.show();
}

}  // namespace zorv::desktop
