#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "util/unique_fd.hpp"

namespace zorv::platform {

// This process's id.
pid_t current_pid() noexcept;
// True when this process runs with the superuser's effective id.
bool running_as_root() noexcept;
// SIGINT and SIGTERM back to their default action and unblocked: a process started in the
// background inherits them ignored, and a stop asked for before the program's own handler is
// in place would be lost. Called first thing at start.
void restore_stop_signals() noexcept;
// The same, with the two signals blocked in the calling thread (and the threads it starts)
// until `release_stop_signals`: a stop that comes before the program's handler is in place
// waits for it instead of ending the program unordered. Called first thing at start by a
// program that installs a handler a little later.
void hold_stop_signals() noexcept;
// Unblocks SIGINT and SIGTERM in the calling thread: a stop held meanwhile reaches the handler
// now in place.
void release_stop_signals() noexcept;
// Files and folders this process creates are its owner's alone from here on (umask 077): the
// home holds the memory, the token and the keys. Children start with the mask this process
// inherited, so what they write (a git checkout in a user's repository) follows the user's own.
void restrict_new_file_modes() noexcept;

inline constexpr std::chrono::milliseconds kDefaultProcessTimeout{60'000};
// Time between SIGTERM and SIGKILL for a child that has to be stopped.
inline constexpr std::chrono::milliseconds kKillGrace{1'000};
// Bytes kept of each of stdout and stderr; the rest is read and dropped.
inline constexpr std::size_t kDefaultOutputCap = 8u << 20;

// What to run. The child never sees a shell: argv[0] is the program (a path, or a name looked
// up on the PATH of the child's own environment), the rest are its arguments. The child's
// environment holds only the variables named in `inherit_env` (taken from this process) and
// the explicit `extra_env` pairs, which win over inherited ones of the same name.
struct ProcessRequest {
  std::vector<std::string> argv;
  std::vector<std::string> inherit_env;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::filesystem::path> working_dir;
  // Written to the child's stdin, which is then closed; stdin is /dev/null without it.
  std::optional<std::string> stdin_text;
  std::chrono::milliseconds timeout = kDefaultProcessTimeout;
  std::size_t output_cap = kDefaultOutputCap;
};

struct ProcessOutput {
  // The exit status, or -1 when the child was ended by a signal.
  int exit_code = -1;
  std::optional<int> signal;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// The names of every variable in this process's environment, for a child that is to see
// the program's own environment.
std::vector<std::string> environment_names();

// True for the spawn error that means the program does not exist (or is not executable) at
// its path or on the child's PATH.
bool is_program_not_found(const CoreError& error);

// Runs the child to its end (or to its time limit, when its whole process group is sent
// SIGTERM and, after kKillGrace, SIGKILL) and returns what it wrote. Io when it cannot start.
Result<ProcessOutput> run_process(const ProcessRequest& request);

// How a long-running child's standard streams are connected.
struct ChildStdio {
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

struct ExitStatus {
  int exit_code = -1;
  std::optional<int> signal;
};

// A child started without waiting for it, leader of its own process group. The owner reads and
// writes the piped streams itself. Destroying a running child stops it as stop() does.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Pipe ends, -1 when that stream is not piped or was released.
  [[nodiscard]] int stdin_fd() const noexcept { return stdin_fd_.get(); }
  [[nodiscard]] int stdout_fd() const noexcept { return stdout_fd_.get(); }
  [[nodiscard]] int stderr_fd() const noexcept { return stderr_fd_.get(); }
  // Closes our end of the child's stdin, so it reads end of file.
  void close_stdin() noexcept;

  // Sends `sig` to the child's process group; false once the child has been reaped.
  bool signal_group(int sig) noexcept;
  // The exit status once the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Waits at most `limit` for the child to end, without reaping it, so that its process group
  // can still be signalled; true once it has ended.
  bool wait_exit(std::chrono::milliseconds limit);
  // SIGTERM to the group, SIGKILL after `grace`, then reaps the child.
  ExitStatus stop(std::chrono::milliseconds grace = kKillGrace);

 private:
  friend Result<ChildProcess> spawn_process(const ProcessRequest& request, ChildStdio stdio);
  ChildProcess(pid_t pid, int in, int out, int err) noexcept
      : pid_(pid), stdin_fd_(in), stdout_fd_(out), stderr_fd_(err) {}
  void close_fds() noexcept;

  pid_t pid_ = -1;
  util::UniqueFd stdin_fd_;
  util::UniqueFd stdout_fd_;
  util::UniqueFd stderr_fd_;
  std::optional<ExitStatus> status_;
};

// Writes all of `data` to a pipe; a reader that is gone fails with EPIPE instead of raising
// SIGPIPE in the whole program.
Status write_to_pipe(int fd, std::string_view data);
// The same for a reader that may never read: our end is made non-blocking and `give_up` is
// asked between waits of at most 100 ms; once it says true the write fails with ETIMEDOUT,
// whatever part of `data` was written.
Status write_to_pipe(int fd, std::string_view data, const std::function<bool()>& give_up);
// Reads what a pipe holds, up to `buffer.size()` bytes, waiting for at least one; 0 at the end
// of the stream or on a read error (the writer is gone either way).
std::size_t read_from_pipe(int fd, std::span<char> buffer);
// True when a process with this id exists, also one of another user (kill(pid, 0) refused
// with EPERM). Pid 0 and ids beyond the pid range are never a process.
bool process_exists(std::uint32_t pid) noexcept;

// Starts `program` with `args` as a program of its own: a new session (no controlling
// terminal, not in our process group), stdin, stdout and stderr on /dev/null, this process's
// whole environment plus `extra_env`. It is not stopped when we end; a waiter thread reaps it
// so that it never lingers as a zombie. Returns its pid, or Io with the system's error text.
Result<std::uint32_t> spawn_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env);

// How long the desktop's folder opener may run before its process group is stopped.
inline constexpr std::chrono::milliseconds kOpenFolderTimeout{30'000};
// The variables the folder opener sees: what it needs to find the desktop session, its file
// browser and the user's settings, nothing of the program's own (no keys, no tokens).
inline constexpr std::string_view kOpenFolderEnv[] = {"PATH",
                                                      "HOME",
                                                      "USER",
                                                      "LOGNAME",
                                                      "LANG",
                                                      "LANGUAGE",
                                                      "LC_ALL",
                                                      "LC_CTYPE",
                                                      "DISPLAY",
                                                      "WAYLAND_DISPLAY",
                                                      "XAUTHORITY",
                                                      "XDG_RUNTIME_DIR",
                                                      "XDG_CURRENT_DESKTOP",
                                                      "XDG_SESSION_TYPE",
                                                      "XDG_SESSION_DESKTOP",
                                                      "DESKTOP_SESSION",
                                                      "XDG_DATA_DIRS",
                                                      "XDG_DATA_HOME",
                                                      "XDG_CONFIG_DIRS",
                                                      "XDG_CONFIG_HOME",
                                                      "DBUS_SESSION_BUS_ADDRESS"};

// Shows `folder` in the desktop's file browser through `xdg-open`, without waiting for it. The
// folder must be an absolute path (Config otherwise, and nothing starts); it is the opener's
// only argument, so it cannot be read as an option. The opener runs on a thread of its own
// with the environment of kOpenFolderEnv and is stopped after `limit`; `on_failure`, when
// given, is called on that thread with the reason when it cannot start, fails or overruns.
Status open_folder(const std::filesystem::path& folder,
                   std::function<void(const std::string&)> on_failure = {},
                   std::chrono::milliseconds limit = kOpenFolderTimeout);

// Starts a long-running child (a model server, a stdio MCP server). `stdin_text`, `timeout`
// and `output_cap` of the request do not apply.
Result<ChildProcess> spawn_process(const ProcessRequest& request, ChildStdio stdio = {});

// The last step before the program ends: every process group of a ChildProcess not yet reaped
// gets SIGTERM, and SIGKILL once its leader has ended or `grace` has passed, so no child or
// grandchild outlives us whatever its owner did. The children are not reaped here.
void stop_child_groups(std::chrono::milliseconds grace = kKillGrace);

}  // namespace zorv::platform
