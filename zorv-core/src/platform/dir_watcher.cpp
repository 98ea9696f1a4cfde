/*
 * Reports changes in one directory through inotify, on a thread of its own. The thread polls for
 * events or the stop eventfd, passes queued events to the handler, then pauses for the settle time
 * while new ones gather in the kernel's queue. The destructor signals the eventfd and joins the
 * thread, so the handler, which runs there, must not destroy the watcher.
 */
#include "platform/dir_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace zorv::platform {

namespace {

CoreError errno_error(const char* what) {
  return CoreError::io(std::string(what) + ": " + std::strerror(errno), errno);
}

// A file saved by renaming a temporary one over it is reported as Create, not Modify. Events with
// none of these bits, such as a queue overflow, become Other.
DirChangeKind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return DirChangeKind::Create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return DirChangeKind::Modify;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) return DirChangeKind::Remove;
  return DirChangeKind::Other;
}

}  // namespace

Result<std::unique_ptr<DirWatcher>> DirWatcher::watch(const std::filesystem::path& dir,
                                                      Handler handler,
                                                      std::chrono::milliseconds settle) {
  util::UniqueFd ifd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd) return fail(errno_error("inotify_init1"));
  constexpr std::uint32_t kMask =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
  if (::inotify_add_watch(ifd.get(), dir.c_str(), kMask) < 0) {
    return fail(errno_error("inotify_add_watch"));
  }
  util::UniqueFd sfd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!sfd) return fail(errno_error("eventfd"));
  auto watcher = std::unique_ptr<DirWatcher>(
      new DirWatcher(std::move(ifd), std::move(sfd), std::move(handler), settle));
  // Started once the object is complete, since `run` uses its descriptors and handler. The raw
  // pointer stays valid because the destructor joins the thread.
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

DirWatcher::DirWatcher(util::UniqueFd inotify_fd, util::UniqueFd stop_fd, Handler handler,
                       std::chrono::milliseconds settle)
    : inotify_fd_(std::move(inotify_fd)),
      stop_fd_(std::move(stop_fd)),
      handler_(std::move(handler)),
      settle_(settle) {}

DirWatcher::~DirWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_.get(), &one, sizeof one);
  // The thread polls both descriptors: they close (as members) only after it has ended.
  if (thread_.joinable()) thread_.join();
}

void DirWatcher::run() {
  // The alignment lets events be read in place. A read returns whole events, and 4096 bytes leave
  // room for one with the longest name.
  alignas(inotify_event) std::array<char, 4096> buf{};
  for (;;) {
    pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so stopping wins over events still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Everything queued is taken before the watcher settles (the descriptor does not block),
    // so that what gathered meanwhile never waits for more than one settling.
    for (;;) {
      const ssize_t n = ::read(inotify_fd_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        DirChange change{kind_of(ev->mask), std::nullopt};
        // `len` is 0 for an event on the directory itself. Otherwise it includes the NUL padding
        // after the name, so the offset advances by `len`, not by the string's length.
        if (ev->len > 0) change.name = std::string(ev->name);
        try {
          handler_(change);
        } catch (...) {
          // A failing handler must not end the watcher or the process.
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // Without settling, one read per poll is enough, and the stop descriptor is looked at
      // between reads.
      if (settle_.count() == 0) break;
    }
    if (settle_.count() > 0 && !settle()) return;
  }
}

bool DirWatcher::settle() const {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + settle_;
  for (;;) {
    // Rounded up, a remainder of 0.4 ms still waits 1 ms; rounded down to 0, it would end the
    // pause early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd stop = {stop_fd_.get(), POLLIN, 0};
    const int n = ::poll(&stop, 1, static_cast<int>(left.count()));
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno != EINTR) return true;
  }
}

}  // namespace zorv::platform
