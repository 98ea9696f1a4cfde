#pragma once

// A `sqlite3` shell in another process, as a user leaves one open on a home database: it reads
// inside a transaction it keeps open, so its snapshot pins the write-ahead log until it ends.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace zorv::testing {

class OutsideSqliteReader {
 public:
  // Null when no `sqlite3` program is on the PATH or it will not start.
  static std::optional<OutsideSqliteReader> start(const std::filesystem::path& db) {
    platform::ProcessRequest r;
    r.argv = {"sqlite3", "-batch", db.string()};
    r.inherit_env = {"PATH", "LANG"};
    auto child = platform::spawn_process(r, {true, true, false});
    if (!child) return std::nullopt;
    return OutsideSqliteReader(std::move(*child));
  }

  OutsideSqliteReader(OutsideSqliteReader&& other) noexcept
      : child_(std::move(other.child_)), out_(other.out_) {
    other.out_ = nullptr;
  }
  OutsideSqliteReader& operator=(OutsideSqliteReader&&) = delete;
  ~OutsideSqliteReader() {
    if (out_ != nullptr) std::fclose(out_);
  }

  // Sends one statement and returns the first line it prints (the shell prints each result as
  // it comes); nullopt once the shell is gone.
  std::optional<std::string> ask(const std::string& sql) {
    if (!platform::write_to_pipe(child_.stdin_fd(), sql + "\n")) return std::nullopt;
    char* line = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&line, &cap, out_);
    std::optional<std::string> text;
    if (n > 0) text = std::string(line, static_cast<std::size_t>(n) - (line[n - 1] == '\n'));
    std::free(line);
    return text;
  }

  // Opens a transaction and reads inside it: from here its snapshot stays until `end`.
  std::optional<std::string> hold(const std::string& select) {
    if (!platform::write_to_pipe(child_.stdin_fd(), "BEGIN;\n")) return std::nullopt;
    return ask(select);
  }

  // Ends the transaction and the shell; true once it has exited.
  bool end() {
    (void)platform::write_to_pipe(child_.stdin_fd(), "COMMIT;\n.quit\n");
    child_.close_stdin();
    return child_.wait_exit(std::chrono::seconds(30)) && child_.wait().exit_code == 0;
  }

 private:
  explicit OutsideSqliteReader(platform::ChildProcess child)
      : child_(std::move(child)), out_(::fdopen(::dup(child_.stdout_fd()), "r")) {}

  platform::ChildProcess child_;
  std::FILE* out_;
};

}  // namespace zorv::testing
