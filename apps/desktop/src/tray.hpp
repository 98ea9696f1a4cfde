#pragma once

#include <functional>
#include <string>

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace zorv::desktop {

inline constexpr char kTrayId[] = "zorv-tray";
inline constexpr char kTrayInitialTooltip[] = "Zorv \u2014 Personal Mindspan (Smart Sleep Ready)";

// The application's window icon, which the tray icon shows too.
QIcon application_icon();

// The tray icon and its menu. Items are identified by their ids ("tray_show" ...).
class Tray final : public QObject {
  Q_OBJECT
 public:
  struct Handlers {
    std::function<void(const std::string& item_id)> on_menu_item;
    std::function<void()> on_left_click;
  };
  explicit Tray(Handlers handlers, QObject* parent = nullptr);

  void set_tooltip(const QString& text) { icon_.setToolTip(text); }
  [[nodiscard]] QString tooltip() const { return icon_.toolTip(); }

 private:
  Handlers handlers_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace zorv::desktop
