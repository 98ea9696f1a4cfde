#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "error/core_error.hpp"
#include "util/unique_fd.hpp"

namespace zorv::platform {

// Replaces `<root>/<folder>/<name>` with `contents` without letting a link redirect the write
// out of `root`. `root` must be an existing absolute directory and is never created;
// `folder` (one name) is created when missing and must be a real directory, not a link to
// one; the file is written to a temporary name opened with O_NOFOLLOW and renamed over
// `name`, so a link at `name` is replaced, not followed, and readers see the old or the new
// file whole. Config for an unusable root, Io for any other failure.
Status write_file_confined(const std::filesystem::path& root, std::string_view folder,
                           std::string_view name, std::string_view contents);

// Replaces `<root>/<relative>` with `contents` and nothing outside `root`: every folder of
// `relative` is created when missing (0755) and must be a real directory, and the file
// itself must be a regular file or absent. A link on the way or at the file is refused with a
// Config error naming the path, never followed or replaced, so that a planted link cannot
// turn the write onto another file. `root` itself is opened as given (links followed) and
// must exist; `relative` is a relative path without `.` or `..`. The file is written to a
// temporary name and renamed into place; `mode` sets its permission bits (0644 by default).
Status write_file_confined_path(const std::filesystem::path& root,
                                const std::filesystem::path& relative, std::string_view contents,
                                unsigned mode = 0644);

// A log appended to is renamed aside once it holds `limit` bytes: to its own name with
// `suffix` added, in its folder, replacing an earlier one.
struct AppendRotation {
  std::uint64_t limit = 0;
  std::string_view suffix;
};

// A folder below `root` held open, reached from `root` one real folder at a time without
// following a link: the paths `entry` makes lead to names in this very folder, whatever the
// folder's own path leads to by now, so a folder on the way swapped for a link after the open
// moves nothing that goes through them. `root` itself is opened as given (links followed) and
// must exist; an empty `relative` holds `root` itself. With `create`, missing folders are
// made (0755); without, a missing one is Io (not found). A link or non-folder on the way is
// refused with a Config error naming it.
class ConfinedFolder {
 public:
  static Result<ConfinedFolder> open(const std::filesystem::path& root,
                                     const std::filesystem::path& relative, bool create);
  ConfinedFolder(ConfinedFolder&& other) noexcept = default;
  ConfinedFolder& operator=(ConfinedFolder&& other) noexcept = default;
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;
  ~ConfinedFolder() = default;

  // The path of `name` (one plain name) through the folder held open, for the program's
  // openers and readers while this object lives.
  [[nodiscard]] std::filesystem::path entry(std::string_view name) const;
  // Appends `contents` to the file `name` in this folder with one write(2) on an O_APPEND
  // descriptor, creating it (0644); a link or a file that is not a regular file there is
  // refused with a Config error naming it. With `rotation`, the file is rotated first, in this
  // folder; a rotation that fails leaves the longer file.
  [[nodiscard]] Status append(std::string_view name, std::string_view contents,
                              std::optional<AppendRotation> rotation = std::nullopt) const;
  // Removes the entry `name` of this folder (a link itself, never what it points at; a
  // folder only when empty); the system's refusal, none when it was removed or was absent.
  [[nodiscard]] std::error_code remove(std::string_view name) const;
  // Takes an exclusive lock (flock) on the folder itself, held while this object lives, so
  // that the rewriters of a file in it exclude each other, in this process and others,
  // without a lock file left in the folder. Io when it is not had within `wait`.
  [[nodiscard]] Status lock(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // The folder's path as given, for messages.
  [[nodiscard]] const std::filesystem::path& shown() const { return shown_; }

 private:
  ConfinedFolder(util::UniqueFd fd, std::filesystem::path shown)
      : fd_(std::move(fd)), shown_(std::move(shown)) {}
  util::UniqueFd fd_;
  std::filesystem::path shown_;
};

}  // namespace zorv::platform
