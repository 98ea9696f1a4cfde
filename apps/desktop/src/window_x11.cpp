/*
 * Talks raw xcb on the connection Qt already holds. One path compares the desktop numbers kept as
 * window properties and asks the manager for a move. The other subscribes to visibility events,
 * picks them out of Qt's native event stream and shows or hides the page to match. Both give up
 * without effect when the platform is not X11 or a query they depend on gets no reply.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>
#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QWebEnginePage>

#include "main_window.hpp"

// What the main window asks of the X11 window manager over Qt's own connection: bringing the
// window to the user's virtual desktop, and whether other windows cover it.

namespace zorv::desktop {

namespace {

// The desktop number of a window that is shown on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

// xcb hands out replies as malloc'd memory that the caller must free, hence free as the deleter.
template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// The 1 in the request means "only if it exists": the server creates nothing for an unknown name
// and answers XCB_ATOM_NONE, the value a failed request gives here as well.
xcb_atom_t existing_atom(xcb_connection_t* c, std::string_view name) {
  const XcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// Asks for one 32-bit item at most. A window without the property answers with format 0 and so
// gives nullopt.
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

// True means that the request was sent, not that the window has moved; the manager acts on it
// later. False covers both nothing to do and no way to ask.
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
  // The geometry reply is fetched only for this: it names the root window, where the manager keeps
  // the current desktop.
  const xcb_window_t root = geometry->root;
  const xcb_atom_t current_atom = existing_atom(c, "_NET_CURRENT_DESKTOP");
  const xcb_atom_t desktop_atom = existing_atom(c, "_NET_WM_DESKTOP");
  if (current_atom == XCB_ATOM_NONE || desktop_atom == XCB_ATOM_NONE) return false;
  const auto current = cardinal(c, root, current_atom);
  if (!current) return false;  // no manager that keeps desktops
  const auto on = cardinal(c, win, desktop_atom);
  // A window without a desktop number of its own still gets the request.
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
  // Without the flush the message could stay in xcb's output buffer.
  xcb_flush(c);
  return true;
}

void MainWindow::follow_exposure() {
  // The filter is set last, so a call that gave up early can be repeated, while one that succeeded
  // is not.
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
    // Setting the mask replaces it whole, so the events already selected on this connection are
    // carried over.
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
  // Skips a page already in the wanted state: covered and hidden compares false with false.
  if (p == nullptr || p->isVisible() == !covered) return;
  spdlog::debug("Window {}: its page is {}", covered ? "covered" : "uncovered",
                covered ? "hidden" : "shown");
  p->setVisible(!covered);
}

bool MainWindow::CoveredFilter::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks events sent by another client; the type is in the lower seven.
  if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY) return false;
  const auto* visibility = static_cast<const xcb_visibility_notify_event_t*>(message);
  if (visibility->window != window_) return false;
  // A partly covered window counts as uncovered.
  window_owner_->set_covered(visibility->state == XCB_VISIBILITY_FULLY_OBSCURED);
  // False lets Qt go on handling the event.
  return false;
}

}  // namespace zorv::desktop
