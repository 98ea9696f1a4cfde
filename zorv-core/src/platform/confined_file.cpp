/*
 * Writes, appends to and removes files below a root directory, working from open folder
 * descriptors so that a folder's path is not resolved again once it is open. The two replacing
 * writers validate the names, open the folder, check the target, write a temporary file beside it,
 * sync it and rename it over the target. `ConfinedFolder` keeps its descriptor for later calls,
 * and goes through `/proc/self/fd` where an opener needs a path.
 */
#include "platform/confined_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log_rotation.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

// Shared by both replacing writers: threads draw different numbers, and the process id in the name
// tells processes apart.
std::atomic<unsigned long> g_confined_tmp_counter{0};

CoreError errno_error(const fs::path& path) {
  return CoreError::io(std::error_code(errno, std::generic_category()), path);
}

// A slash would let one name span several folders, and a NUL would cut the name short at
// `c_str()`, so that the name checked and the name opened would differ.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A file renamed over a database leaves this process and every other one on different files.
Status refuse_database_at(int dir_fd, const std::string& name, const fs::path& shown) {
  // The entry itself is examined, not a link's destination, because the rename replaces the link.
  // When the stat fails, as for a missing target, the write goes on.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      util::is_database_identity(st.st_dev, st.st_ino)) {
    return fail(CoreError::io(util::database_refusal_text(shown)));
  }
  return {};
}

}  // namespace

Status write_file_confined(const fs::path& root, std::string_view folder, std::string_view name,
                           std::string_view contents) {
  if (!is_plain_name(folder) || !is_plain_name(name)) {
    return fail(CoreError::config(fmt::format("Invalid file name '{}/{}'", folder, name)));
  }
  const std::string& root_text = root.native();
  if (!root.is_absolute() || root_text.find('\0') != std::string::npos) {
    return fail(CoreError::config(
        fmt::format("Project root '{}' is not an absolute path", error::lossy_path(root))));
  }
  const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return fail(CoreError::config(
          fmt::format("Project root '{}' is not an existing directory", error::lossy_path(root))));
    }
    return fail(errno_error(root));
  }
  const fs::path dir = root / fs::path(std::string(folder));
  const std::string folder_name(folder);
  // EEXIST is accepted whatever holds the name; the openat below decides whether it is a real
  // folder.
  if (::mkdirat(root_fd.get(), folder_name.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(errno_error(dir));
  }
  // O_NOFOLLOW: a `folder` that is a link fails with ELOOP instead of leading elsewhere.
  const util::UniqueFd dir_fd(::openat(root_fd.get(), folder_name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return fail(errno_error(dir));

  const std::string target(name);
  if (auto refused = refuse_database_at(dir_fd.get(), target, dir / target); !refused) {
    return refused;
  }
  // The process's third write, of `notes.md` under process id 812, uses `.notes.md.812-2.tmp`. It
  // lies in the target's own folder because a rename cannot cross file systems.
  const std::string tmp =
      fmt::format(".{}.{}-{}.tmp", target, ::getpid(), g_confined_tmp_counter.fetch_add(1));
  const int fd = ::openat(dir_fd.get(), tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error(dir / tmp));
  auto written = util::write_all(fd, contents, dir / tmp);
  // Synced before the rename, so that a crash does not leave the target's name on contents that
  // never reached the disk.
  if (written && ::fsync(fd) != 0) written = fail(errno_error(dir / tmp));
  ::close(fd);
  if (written && ::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), target.c_str()) != 0) {
    written = fail(errno_error(dir / target));
  }
  if (!written) ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
  return written;
}

namespace {

CoreError refused_at(const fs::path& at) {
  return CoreError::config(fmt::format(
      "Refusing to write through the link or non-regular file '{}'", error::lossy_path(at)));
}

// The folders of `relative` opened down from `root` (as given) one real folder at a time,
// each created when missing and `create` is set: the last one's descriptor goes to `dir_fd`,
// its path, for messages, to `at`.
Status open_folders(const fs::path& root, const std::vector<std::string>& folders, bool create,
                    util::UniqueFd& dir_fd, fs::path& at) {
  if (root.native().find('\0') != std::string::npos) {
    return fail(
        CoreError::config(fmt::format("Invalid folder name '{}'", error::lossy_path(root))));
  }
  util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(errno_error(root));
  dir_fd = std::move(root_fd);
  at = root;
  for (const auto& folder : folders) {
    at /= folder;
    // Creating first and accepting EEXIST needs no separate existence check, and copes with
    // another process making the folder at the same moment.
    if (create && ::mkdirat(dir_fd.get(), folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(errno_error(at));
    }
    util::UniqueFd next(
        ::openat(dir_fd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // With O_NOFOLLOW and O_DIRECTORY a link fails with ELOOP or ENOTDIR, and a plain file with
      // ENOTDIR, so both codes mean a refusal.
      if (errno == ELOOP || errno == ENOTDIR) return fail(refused_at(at));
      return fail(errno_error(at));
    }
    // The next folder is opened relative to this one, so a parent swapped for a link meanwhile
    // does not affect the walk.
    dir_fd = std::move(next);
  }
  return {};
}

// The plain names of `relative`; an error for an absolute path, `.`, `..` or no name at all.
Result<std::vector<std::string>> plain_parts(const fs::path& relative) {
  std::vector<std::string> parts;
  // `a/b.txt` yields `a` and `b.txt`. A trailing slash, as in `a/`, yields an empty last part and
  // is refused; an absolute path fails at its `/` part.
  for (const auto& part : relative) {
    const std::string& text = part.native();
    if (!is_plain_name(text)) {
      return fail(
          CoreError::config(fmt::format("Invalid file name '{}'", error::lossy_path(relative))));
    }
    parts.push_back(text);
  }
  if (parts.empty() || relative.is_absolute()) {
    return fail(
        CoreError::config(fmt::format("Invalid file name '{}'", error::lossy_path(relative))));
  }
  return parts;
}

// The folder of `<root>/<relative>` opened as `open_folders` does, every folder created when
// missing: its descriptor goes to `dir_fd`, the file's name to `target` and its whole path,
// for messages, to `at`.
Status open_confined_folder(const fs::path& root, const fs::path& relative, util::UniqueFd& dir_fd,
                            std::string& target, fs::path& at) {
  auto parts = plain_parts(relative);
  if (!parts) return fail(parts.error());
  target = parts->back();
  // For a bare file name no folders remain, and `dir_fd` becomes the root itself.
  parts->pop_back();
  if (auto opened = open_folders(root, *parts, true, dir_fd, at); !opened) return opened;
  at /= target;
  return {};
}

// `name` in the folder `fd` holds open, as a path that reaches it through that folder
// whatever its path leads to by now.
std::string held_path(int fd, std::string_view name) {
  // Linux resolves this to the open folder itself, so the path works only in this process and
  // while the descriptor stays open.
  return fmt::format("/proc/self/fd/{}/{}", fd, name);
}

}  // namespace

Status write_file_confined_path(const fs::path& root, const fs::path& relative,
                                std::string_view contents, unsigned mode) {
  util::UniqueFd dir_fd;
  std::string target;
  fs::path at;
  if (auto opened = open_confined_folder(root, relative, dir_fd, target, at); !opened) {
    return opened;
  }
  struct stat st {};
  if (::fstatat(dir_fd.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The stat did not follow links, so a link fails this test just as a folder or a device does.
    if (!S_ISREG(st.st_mode)) return fail(refused_at(at));
    if (util::is_database_identity(st.st_dev, st.st_ino)) {
      return fail(CoreError::io(util::database_refusal_text(at)));
    }
  } else if (errno != ENOENT) {
    return fail(errno_error(at));
  }
  const std::string tmp =
      fmt::format(".{}.{}-{}.tmp", target, ::getpid(), g_confined_tmp_counter.fetch_add(1));
  // The umask may clear bits at creation; the fchmod that follows sets `mode` exactly.
  const int fd =
      ::openat(dir_fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode));
  if (fd < 0) return fail(errno_error(at.parent_path() / tmp));
  ::fchmod(fd, static_cast<mode_t>(mode));
  auto written = util::write_all(fd, contents, at.parent_path() / tmp);
  if (written && ::fsync(fd) != 0) written = fail(errno_error(at.parent_path() / tmp));
  ::close(fd);
  // A rename replaces whatever got to the name since the check instead of following it.
  if (written && ::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), target.c_str()) != 0) {
    written = fail(errno_error(at));
  }
  if (!written) ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
  return written;
}

Result<ConfinedFolder> ConfinedFolder::open(const fs::path& root, const fs::path& relative,
                                            bool create) {
  // An empty `relative` holds `root` itself.
  std::vector<std::string> parts;
  if (!relative.empty()) {
    auto plain = plain_parts(relative);
    if (!plain) return fail(plain.error());
    parts = std::move(*plain);
  }
  util::UniqueFd dir_fd;
  fs::path at;
  if (auto opened = open_folders(root, parts, create, dir_fd, at); !opened) {
    return fail(opened.error());
  }
  return ConfinedFolder(std::move(dir_fd), std::move(at));
}

fs::path ConfinedFolder::entry(std::string_view name) const {
  return held_path(fd_.get(), name);
}

std::error_code ConfinedFolder::remove(std::string_view name) const {
  if (!is_plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  const std::string entry(name);
  if (::unlinkat(fd_.get(), entry.c_str(), 0) == 0) return {};
  int err = errno;
  // Linux answers EISDIR for a folder, so it is tried again as one. If that fails too, errno now
  // holds the second call's reason, such as ENOTEMPTY, and the next line takes it over.
  if (err == EISDIR && ::unlinkat(fd_.get(), entry.c_str(), AT_REMOVEDIR) == 0) return {};
  if (err == EISDIR) err = errno;
  if (err == ENOENT) return {};
  return {err, std::generic_category()};
}

// An flock lock belongs to the open file description, so two objects opened on one folder exclude
// each other even within a process, and closing the descriptor releases the lock.
Status ConfinedFolder::lock(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Polled because a blocking flock has no timeout. The attempt comes before the deadline check,
    // so a `wait` of zero still gets one try.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(errno_error(shown_));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(CoreError::io(
          fmt::format("{}: still locked by another writer", error::lossy_path(shown_))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Status ConfinedFolder::append(std::string_view name, std::string_view contents,
                              std::optional<AppendRotation> rotation) const {
  const fs::path at = shown_ / std::string(name);
  if (!is_plain_name(name)) {
    return fail(CoreError::config(fmt::format("Invalid file name '{}'", error::lossy_path(at))));
  }
  const std::string held = held_path(fd_.get(), name);
  // Rotation has to come before the open: a descriptor opened earlier would stay on the renamed
  // file and append to the old log.
  if (rotation) {
    (void)rotate_file_at_size(held, held + std::string(rotation->suffix), rotation->limit);
  }
  auto file = util::open_guarded(
      held, {.flags = O_WRONLY | O_CREAT | O_APPEND, .final_link = util::FinalLink::Refuse});
  if (!file) {
    switch (file.error().kind) {
      case util::OpenFailure::Link:
      case util::OpenFailure::NotRegular:
        return fail(refused_at(at));
      case util::OpenFailure::Database:
        return fail(CoreError::io(util::database_refusal_text(at)));
      default:
        return fail(util::open_error_to_core(file.error(), at));
    }
  }
  // One write call keeps concurrent appenders' lines whole.
  const ssize_t n = ::write(file->fd(), contents.data(), contents.size());
  if (n < 0) return fail(errno_error(at));
  // A disk that fills up can take only part of the bytes. The rest is not retried, as it could
  // land behind another appender's line; the part already written stays in the file.
  if (static_cast<std::size_t>(n) != contents.size()) {
    return fail(CoreError::io(fmt::format("{}: short append", error::lossy_path(at))));
  }
  return {};
}

}  // namespace zorv::platform
