#include "platform/log_rotation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/database_files.hpp"
#include "util/files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

CoreError errno_error(const fs::path& path) {
  return CoreError::io(std::error_code(errno, std::generic_category()), path);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<bool> rotate_file_at_size(const fs::path& path, const fs::path& rotated,
                                 std::uint64_t limit) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return false;
    return fail(errno_error(path));
  }
  if (static_cast<std::uint64_t>(before.st_size) < limit) return false;
  if (util::is_database_identity(before.st_dev, before.st_ino)) {
    return fail(CoreError::io(util::database_refusal_text(path)));
  }

  auto opened =
      util::open_guarded(path, {.flags = O_RDONLY, .final_link = util::FinalLink::Refuse});
  if (!opened) {
    if (opened.error().kind == util::OpenFailure::NotFound) return false;  // rotated away
    return fail(util::open_error_to_core(opened.error(), path));
  }
  // The lock is held by this descriptor and goes when `opened` closes it, on return.
  const int fd = opened->fd();
  Result<bool> outcome = false;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      outcome = fail(errno_error(path));
      break;
    }
  }
  struct stat locked {};
  struct stat current {};
  if (outcome && ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &current) == 0 &&
      same_file(locked, current) && static_cast<std::uint64_t>(locked.st_size) >= limit) {
    if (::rename(path.c_str(), rotated.c_str()) == 0) {
      outcome = true;
    } else {
      outcome = fail(errno_error(rotated));
    }
  }
  return outcome;
}

namespace {

// The logs held open between lines. The path is looked at before every line, so another
// process's rotation, replacement or removal is seen at the next line, and the same look gives
// the size the rotation is decided by: a line goes to the file the path names then, as it did
// when every line opened the file anew.
class HeldLogs {
 public:
  static HeldLogs& instance() {
    // Never destroyed: a line may come from a thread that outlives static destruction.
    static auto* logs = new HeldLogs();
    return *logs;
  }

  Status append(const fs::path& path, std::string_view line, AppendRotation rotation,
                const fs::path& folder) {
    std::lock_guard lock(mutex_);
    struct stat now {};
    bool present = ::stat(path.c_str(), &now) == 0;
    if (present && S_ISREG(now.st_mode) && rotation.limit > 0 &&
        static_cast<std::uint64_t>(now.st_size) >= rotation.limit) {
      fs::path rotated = path;
      rotated += std::string(rotation.suffix);
      // A rotation that fails leaves the longer log; the line is still written.
      (void)rotate_file_at_size(path, rotated, rotation.limit);
      present = ::stat(path.c_str(), &now) == 0;
    }
    auto held =
        std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.path == path; });
    if (held != held_.end() &&
        !(present && static_cast<std::uint64_t>(now.st_dev) == held->file.device() &&
          static_cast<std::uint64_t>(now.st_ino) == held->file.inode())) {
      held_.erase(held);  // rotated, replaced or removed: the path names another file now
      held = held_.end();
    }
    if (held == held_.end()) {
      if (!present) {
        if (auto made = util::create_dirs(folder); !made) return made;
      }
      auto file = util::open_guarded_file(
          path, {.flags = O_WRONLY | O_CREAT | O_APPEND, .final_link = util::FinalLink::Follow});
      if (!file) return fail(file.error());
      if (held_.size() >= kMostHeld) held_.erase(held_.begin());
      held_.push_back(Held{path, std::move(*file)});
      held = std::prev(held_.end());
    } else if (std::next(held) != held_.end()) {
      std::rotate(held, std::next(held), held_.end());  // the most recently used goes last
      held = std::prev(held_.end());
    }
    // One write call keeps concurrent appenders' lines whole.
    const ssize_t n = ::write(held->file.fd(), line.data(), line.size());
    if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
      const int err = errno;
      held_.erase(held);
      if (n < 0) return fail(CoreError::io(std::error_code(err, std::generic_category()), path));
      return fail(CoreError::io(fmt::format("{}: short append", error::lossy_path(path))));
    }
    return {};
  }

 private:
  struct Held {
    fs::path path;
    util::GuardedFile file;
  };
  // One home's log in practice; a few more (tests, a home named by a command) are closed
  // oldest first.
  static constexpr std::size_t kMostHeld = 4;

  std::mutex mutex_;        // guards held_ and every write through a held file
  std::vector<Held> held_;  // least recently used first
};

}  // namespace

Status append_to_held_log(const fs::path& path, std::string_view line, AppendRotation rotation,
                          const fs::path& folder) {
  return HeldLogs::instance().append(path, line, rotation, folder);
}

}  // namespace zorv::platform
