#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/core_error.hpp"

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

}  // namespace zorv::util
