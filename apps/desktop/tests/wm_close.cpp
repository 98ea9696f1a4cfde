// Asks the shown top-level windows of one process to close, the way a window manager does when
// the user clicks a title bar's close button: a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW, sent to each window that takes it. A private X server has no window
// manager to send it, so the window tests send it with this.
// Usage: zorv-wm-close <pid>. Prints the id of each window it asked; exits 1 when there was none.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool has_pid(Display* dpy, Window w, Atom net_wm_pid, unsigned long pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(dpy, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type,
                                        &format, &count, &after, &data);
  bool match = false;
  if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    match = *reinterpret_cast<unsigned long*>(data) == pid;
  }
  if (data != nullptr) XFree(data);
  return match;
}

bool takes_delete(Display* dpy, Window w, Atom wm_delete) {
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(dpy, w, &protocols, &count) == 0) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || protocols[i] == wm_delete;
  XFree(protocols);
  return found;
}

bool viewable(Display* dpy, Window w) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(dpy, w, &attrs) != 0 && attrs.map_state == IsViewable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zorv-wm-close <pid>\n");
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "zorv-wm-close: cannot open the display\n");
    return 2;
  }
  const Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  const Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);

  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> targets;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      const Window w = children[i];
      if (viewable(dpy, w) && has_pid(dpy, w, net_wm_pid, pid) && takes_delete(dpy, w, wm_delete)) {
        targets.push_back(w);
      }
    }
    if (children != nullptr) XFree(children);
  }
  for (const Window w : targets) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = wm_protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(wm_delete);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    std::printf("0x%lx\n", w);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return targets.empty() ? 1 : 0;
}
