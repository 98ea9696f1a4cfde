#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "util/unique_fd.hpp"

// The database files of this process and of its home, kept from every descriptor but SQLite's.
//
// SQLite's locks are POSIX advisory locks, held per process and per file: closing any
// descriptor of a database file, opened anywhere in the process, drops every lock the process
// holds on it. Another process (a stdio agent, `sqlite3`) then believes it is alone, checkpoints
// and deletes the write-ahead log this process still uses, and acknowledged commits are lost.
// So every reader and writer of files it is given or finds asks here first, with the identity
// (device and inode) the path leads to as `stat` reports it: no link, hard link or other
// spelling reaches a database file unnoticed, and nothing is opened to find out.
namespace zorv::util {

// Registers a database file while it is held: the file and its `-wal`, `-shm` and `-journal`
// companions are protected from construction to destruction. Claims of one path are counted.
class DatabaseFileClaim {
 public:
  explicit DatabaseFileClaim(std::filesystem::path db_path);
  ~DatabaseFileClaim();
  DatabaseFileClaim(const DatabaseFileClaim&) = delete;
  DatabaseFileClaim& operator=(const DatabaseFileClaim&) = delete;

 private:
  std::filesystem::path path_;
};

// Registers a home: every `*.db` file of its root and of its `agents` folder, and their
// companions, whether this process has it open or not. Claims of one home are counted.
class HomeDatabasesClaim {
 public:
  explicit HomeDatabasesClaim(std::filesystem::path home_root);
  ~HomeDatabasesClaim();
  HomeDatabasesClaim(const HomeDatabasesClaim&) = delete;
  HomeDatabasesClaim& operator=(const HomeDatabasesClaim&) = delete;

 private:
  std::filesystem::path root_;
};

// True when (device, inode) is one of the protected files as they are now.
bool is_database_identity(std::uint64_t device, std::uint64_t inode);

// The refusal naming `path`: "'<path>' is a database of this Zorv home; it is read through
// SQLite only".
std::string database_refusal_text(const std::filesystem::path& path);

// The refusal when the file `path` leads to (links followed) is protected; nothing when it is
// not, or when nothing can be examined there (the caller's own open then reports that).
std::optional<std::string> database_refusal(const std::filesystem::path& path);

// The same as an I/O error, for callers that return the core's error.
Status refuse_database_file(const std::filesystem::path& path);

// The one opener of files this process is given or finds. Checking a path and then opening
// it leaves an instant in which a link can be swapped to a database, and the descriptor that
// open gives could only be closed again, which is what drops the locks. So the path is first
// opened as a bare reference (`O_PATH`: it reads nothing, acts on nothing, and its close
// releases no lock), that reference is checked (a regular file, not a database, the final
// link as asked), and only then is the file itself opened through it (`/proc/self/fd/N`):
// what is read or written is what was checked, whatever the path or the folders on its way
// lead to meanwhile.
enum class FinalLink : std::uint8_t {
  Refuse,  // a path that is itself a symbolic link is refused
  Follow,  // followed, and checked where it lands
};

struct GuardedOpen {
  // The open(2) flags of the real open: the access mode and any of O_APPEND, O_TRUNC,
  // O_CREAT, O_EXCL, O_NONBLOCK, O_NOCTTY. O_CLOEXEC is always added.
  int flags = 0;
  // The permission bits of a file this open creates.
  unsigned mode = 0644;
  FinalLink final_link = FinalLink::Refuse;
  // When set, asked about the checked file's real location (as the system names it) before
  // the file itself is opened; a false answer gives `OpenFailure::Outside`.
  std::function<bool(const std::filesystem::path& real_path)> inside = nullptr;
};

enum class OpenFailure : std::uint8_t {
  NotFound,    // nothing at the path, or a folder on the way is missing
  Link,        // the path is a link and links were refused
  NotRegular,  // a folder, FIFO, socket or device
  Database,    // a database file of the home or of this process
  Exists,      // O_EXCL and something is already there
  Outside,     // `inside` said no
  Io,          // the system refused
};

struct OpenError {
  OpenFailure kind = OpenFailure::Io;
  int code = 0;        // errno where the system refused
  std::string reason;  // "not a regular file", the system's text, the database refusal
};

// An open regular file, closed with the object, and what fstat said of it when it was opened.
class GuardedFile {
 public:
  GuardedFile() = default;
  GuardedFile(GuardedFile&& other) noexcept = default;
  GuardedFile& operator=(GuardedFile&& other) noexcept = default;
  GuardedFile(const GuardedFile&) = delete;
  GuardedFile& operator=(const GuardedFile&) = delete;
  ~GuardedFile() = default;

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Hands the descriptor over; the caller closes it.
  [[nodiscard]] int release() { return fd_.release(); }
  [[nodiscard]] std::uint64_t device() const { return device_; }
  [[nodiscard]] std::uint64_t inode() const { return inode_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  friend std::expected<GuardedFile, OpenError> open_guarded(const std::filesystem::path&,
                                                            const GuardedOpen&);
  UniqueFd fd_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t size_ = 0;
};

std::expected<GuardedFile, OpenError> open_guarded(const std::filesystem::path& path,
                                                   const GuardedOpen& request);
// The same with the failure as the core's I/O error naming `path`.
Result<GuardedFile> open_guarded_file(const std::filesystem::path& path,
                                      const GuardedOpen& request);
CoreError open_error_to_core(const OpenError& error, const std::filesystem::path& path);

// Copies the regular file `from` to `to` in blocks, both through the opener (links followed,
// databases refused). Without `overwrite` an existing `to` is an error; with it, it is
// truncated and written in place (never when it is `from` itself).
Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 bool overwrite);
// Calls `block` with the bytes of the regular file `path` in order, in blocks, through the
// opener (links followed, databases refused).
Status read_file_blocks(const std::filesystem::path& path,
                        const std::function<Status(std::string_view)>& block);

// The real location of the file a descriptor refers to, as the system names it.
std::optional<std::filesystem::path> descriptor_path(int fd);

// What the system says of a file: of an open descriptor (fstat), or of a path with its final
// link not followed (lstat).
struct FileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  bool regular = false;
};
std::optional<FileFacts> descriptor_facts(int fd);
std::optional<FileFacts> path_facts_no_follow(const std::filesystem::path& path);

}  // namespace zorv::util
