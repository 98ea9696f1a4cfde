#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zorv::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The file mode mask this process started with, once `restrict_new_file_modes` changed it.
std::atomic<int> g_inherited_umask{-1};

// How long output is still drained after the child ended while a descendant keeps a pipe open.
constexpr milliseconds kDrainAfterExit{500};
// Poll tick while waiting for an exit that no pipe event announces.
constexpr milliseconds kExitPollTick{20};
constexpr int kNotFoundCode = ENOENT;
// Keeps the deadline arithmetic far from overflow for "practically no limit" callers.
constexpr milliseconds kLongestTimeout = std::chrono::hours(24 * 365);
constexpr std::size_t kReadChunk = 64 * 1024;

CoreError errno_io(std::string_view what, int err) {
  return CoreError::io(
      fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message()), err);
}

CoreError not_found(std::string_view program) {
  return CoreError::io(fmt::format("program not found: '{}'", program), kNotFoundCode);
}

CoreError invalid_request(std::string_view why) {
  return CoreError::io(fmt::format("cannot start process: {}", why), EINVAL);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pipe ends owned until handed over; both closed on every early return.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  Status open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_io("pipe", errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
  int take_read() noexcept { return std::exchange(read, -1); }
  int take_write() noexcept { return std::exchange(write, -1); }
};

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

Result<std::vector<std::string>> build_env(const ProcessRequest& request) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&](const std::string& name, std::string value) {
    auto it =
        std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
    if (it != vars.end()) {
      it->second = std::move(value);
    } else {
      vars.emplace_back(name, std::move(value));
    }
  };
  auto valid_name = [](const std::string& n) {
    return !n.empty() && n.find('=') == std::string::npos && !has_nul(n);
  };
  for (const auto& name : request.inherit_env) {
    if (!valid_name(name)) return fail(invalid_request("bad environment variable name"));
    if (const char* v = std::getenv(name.c_str())) set(name, v);
  }
  for (const auto& [name, value] : request.extra_env) {
    if (!valid_name(name) || has_nul(value)) {
      return fail(invalid_request("bad environment variable"));
    }
    set(name, value);
  }
  std::vector<std::string> env;
  env.reserve(vars.size());
  for (auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// execvp's lookup, but on the PATH the child will have, not ours.
Result<std::string> find_program(const ProcessRequest& request,
                                 const std::vector<std::string>& env) {
  const std::string& name = request.argv.front();
  if (name.find('/') != std::string::npos) return name;
  std::string_view path_var;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path_var = std::string_view(entry).substr(5);
  }
  std::size_t start = 0;
  while (!path_var.empty() && start <= path_var.size()) {
    const std::size_t colon = std::min(path_var.find(':', start), path_var.size());
    const std::string_view dir = path_var.substr(start, colon - start);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    if (candidate.is_relative() && request.working_dir)
      candidate = *request.working_dir / candidate;
    if (is_executable_file(candidate)) return candidate.string();
    start = colon + 1;
  }
  return fail(not_found(name));
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// RAII for the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// What the child does between fork and exec, prepared beforehand: after a fork in a threaded
// process the child may make only async-signal-safe calls.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  int umask = -1;  // -1: the one of this process
};

struct ForkOutcome {
  pid_t pid = -1;
  int error = 0;
};

// The child's side: 0, or the errno of the step that failed. It runs in the parent's memory
// (vfork), so it only makes system calls and touches nothing the parent reads but its result.
int child_stdio(int from, int to, int null_flags) noexcept {
  if (from < 0) {
    from = ::open("/dev/null", null_flags | O_CLOEXEC);
    if (from < 0) return errno;
  }
  if (from == to) {
    // dup2 onto itself keeps close-on-exec, which would close the stream at exec.
    return ::fcntl(to, F_SETFD, 0) != 0 ? errno : 0;
  }
  return ::dup2(from, to) < 0 ? errno : 0;
}

int exec_child(const ChildSetup& setup, pid_t parent, int report_fd) noexcept {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // The parent may have died before the request took effect.
  if (::getppid() != parent) ::_exit(127);
  // Own process group, so a time-out can stop the child's descendants too.
  if (::setpgid(0, 0) != 0) return errno;
  if (int err = child_stdio(setup.stdin_fd, STDIN_FILENO, O_RDONLY)) return err;
  if (int err = child_stdio(setup.stdout_fd, STDOUT_FILENO, O_WRONLY)) return err;
  if (int err = child_stdio(setup.stderr_fd, STDERR_FILENO, O_WRONLY)) return err;
  // Descriptors that some library opened without close-on-exec must not leak into the child.
  // The report pipe stays: it is close-on-exec, and tells the parent why exec failed.
  if (report_fd > STDERR_FILENO + 1) {
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report_fd - 1), 0);
  }
  ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
  if (setup.working_dir != nullptr && ::chdir(setup.working_dir) != 0) return errno;
  if (setup.umask >= 0) ::umask(static_cast<mode_t>(setup.umask));
  // This process may block or ignore signals the child relies on. The handler table is the
  // child's own copy.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.program, setup.argv, setup.envp);
  return errno;
}

// vfork and exec rather than posix_spawn, which cannot ask for the parent-death signal: a
// child must not outlive this process when it is killed without a chance to clean up (kill
// -9, a crash), or a child blocked on a pipe or a FIFO waits forever past every time limit.
// vfork, as posix_spawn does, so that a large process is not copied for each child; the
// calling thread waits until the child has run exec or failed, and every signal stays blocked
// meanwhile so that no handler of ours runs in the child.
//
// Why exec failed comes back through a close-on-exec pipe rather than the shared memory of
// vfork: where vfork is only fork (under a thread sanitizer, for one), the child's memory is its
// own, and a failure would read as success. End of file on the pipe means exec succeeded.
ForkOutcome fork_exec(const ChildSetup& setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  // Above the standard streams, which the child rewires before it could write.
  for (int& fd : report) {
    if (fd > STDERR_FILENO) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    if (moved < 0) {
      for (int other : report) {
        if (other != fd && other > STDERR_FILENO) ::close(other);
      }
      return {-1, err};
    }
    fd = moved;
  }
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    const int err = exec_child(setup, parent, report[1]);
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int vfork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, vfork_error};
  }
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error) && child_error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, child_error};
  }
  return {pid, 0};
}

// The thread every child is forked from. The parent-death signal comes when the thread that
// forked ends, not the process, and children are started from short-lived threads too (a
// batch step, a script run); forked from this one thread, which lives as long as the process,
// a child dies when the process does and not before. A process forked from this one starts a
// thread of its own on first use.
class Spawner {
 public:
  ForkOutcome run(const ChildSetup& setup) {
    std::unique_lock lock(mutex_);
    if (owner_ != ::getpid()) {
      owner_ = ::getpid();
      queue_.clear();
      std::thread([this] { serve(); }).detach();
    }
    Job job{&setup};
    queue_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return job.outcome;
  }

 private:
  struct Job {
    const ChildSetup* setup;
    ForkOutcome outcome{};
    bool done = false;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    const pid_t self = owner_;
    while (owner_ == self) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job->outcome = fork_exec(*job->setup);
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  pid_t owner_ = -1;
};

// Never destroyed: children may be started until the very end of the process.
Spawner& spawner() {
  static Spawner* const instance = new Spawner;
  return *instance;
}

Result<Spawned> spawn_child(const ProcessRequest& request, ChildStdio stdio) {
  if (request.argv.empty()) return fail(invalid_request("empty argv"));
  if (std::any_of(request.argv.begin(), request.argv.end(),
                  [](const std::string& a) { return has_nul(a); })) {
    return fail(invalid_request("argument holds a NUL byte"));
  }
  if (request.working_dir) {
    std::error_code ec;
    if (!fs::is_directory(*request.working_dir, ec)) {
      return fail(CoreError::io(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                                *request.working_dir));
    }
  }
  auto env = build_env(request);
  if (!env) return fail(env.error());
  auto program = find_program(request, *env);
  if (!program) return fail(program.error());

  Pipe in;
  Pipe out;
  Pipe err;
  if (stdio.pipe_stdin) {
    if (auto ok = in.open(); !ok) return fail(ok.error());
  }
  if (stdio.pipe_stdout) {
    if (auto ok = out.open(); !ok) return fail(ok.error());
  }
  if (stdio.pipe_stderr) {
    if (auto ok = err.open(); !ok) return fail(ok.error());
  }

  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ChildSetup child;
  child.program = program->c_str();
  child.argv = argv.data();
  child.envp = envp.data();
  child.working_dir = request.working_dir ? request.working_dir->c_str() : nullptr;
  child.stdin_fd = stdio.pipe_stdin ? in.read : -1;
  child.stdout_fd = stdio.pipe_stdout ? out.write : -1;
  child.stderr_fd = stdio.pipe_stderr ? err.write : -1;
  child.umask = g_inherited_umask.load();
  const ForkOutcome forked = spawner().run(child);
  if (forked.error == ENOENT || forked.error == EACCES)
    return fail(not_found(request.argv.front()));
  if (forked.error != 0) {
    return fail(errno_io(fmt::format("cannot start '{}'", request.argv.front()), forked.error));
  }
  const pid_t pid = forked.pid;

  Spawned s;
  s.pid = pid;
  s.in = in.take_write();
  s.out = out.take_read();
  s.err = err.take_read();
  return s;
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// True once the child has ended; it stays a zombie so its process-group id cannot be reused
// while we still signal the group.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
  }
  return info.si_pid != 0;
}

ExitStatus reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ExitStatus{};
  }
  return decode_status(status);
}

// A write to a pipe whose reader is gone must fail with EPIPE, not raise SIGPIPE in the
// whole program.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is there; false at end of file or on error.
bool read_some(int fd, std::string& sink, std::size_t cap, bool& truncated) {
  char buf[kReadChunk];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
      const auto got = static_cast<std::size_t>(n);
      sink.append(buf, std::min(room, got));
      if (got > room) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The leaders of the process groups of ChildProcess objects not yet reaped. A leader leaves
// the set before it is reaped, and stop_child_groups signals only under the set's lock, so its
// signals never reach a process id that was freed and given to someone else.
std::mutex g_groups_mutex;
std::set<pid_t> g_live_groups;

void track_group(pid_t pid) {
  std::lock_guard lock(g_groups_mutex);
  g_live_groups.insert(pid);
}

void untrack_group(pid_t pid) {
  std::lock_guard lock(g_groups_mutex);
  g_live_groups.erase(pid);
}

// Blocks until the child has ended, leaving it unreaped.
void wait_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
}

}  // namespace

pid_t current_pid() noexcept {
  return ::getpid();
}

bool running_as_root() noexcept {
  return ::geteuid() == 0;
}

void restore_stop_signals() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM}) {
    (void)::sigaction(sig, &dfl, nullptr);
    sigaddset(&stops, sig);
  }
  (void)::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

namespace {

sigset_t stop_signal_set() noexcept {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  return stops;
}

}  // namespace

void hold_stop_signals() noexcept {
  const sigset_t stops = stop_signal_set();
  // Blocked before the default action comes back, so that no moment is left in which a stop
  // ends the program unordered.
  (void)::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) (void)::sigaction(sig, &dfl, nullptr);
}

void release_stop_signals() noexcept {
  const sigset_t stops = stop_signal_set();
  (void)::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void restrict_new_file_modes() noexcept {
  const mode_t before = ::umask(077);
  // Only the first call records the inherited mask; a second would record 077.
  int unset = -1;
  (void)g_inherited_umask.compare_exchange_strong(unset, static_cast<int>(before));
}

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    names.emplace_back(text.substr(0, eq));
  }
  return names;
}

Status write_to_pipe(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write_no_sigpipe(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io(std::error_code(errno, std::generic_category())));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_to_pipe(int fd, std::string_view data, const std::function<bool()>& give_up) {
  set_nonblocking(fd);
  while (!data.empty()) {
    const ssize_t n = write_no_sigpipe(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(CoreError::io(std::error_code(errno, std::generic_category())));
    }
    if (give_up && give_up()) {
      return fail(CoreError::io(std::error_code(ETIMEDOUT, std::generic_category())));
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return {};
}

bool is_program_not_found(const CoreError& error) {
  return error.kind() == CoreError::Kind::Io && error.code() == kNotFoundCode &&
         error.text().starts_with("program not found: ");
}

Result<ProcessOutput> run_process(const ProcessRequest& request) {
  const bool feed = request.stdin_text.has_value();
  auto spawned = spawn_child(request, ChildStdio{feed, true, true});
  if (!spawned) return fail(spawned.error());
  const pid_t pid = spawned->pid;
  int in_fd = spawned->in;
  int out_fd = spawned->out;
  int err_fd = spawned->err;
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) set_nonblocking(fd);
  }

  ProcessOutput result;
  std::string_view to_write = feed ? std::string_view(*request.stdin_text) : std::string_view();
  if (in_fd >= 0 && to_write.empty()) close_fd(in_fd);

  const auto deadline =
      Clock::now() + std::clamp(request.timeout, milliseconds(0), kLongestTimeout);
  std::optional<Clock::time_point> term_sent_at;
  bool kill_sent = false;
  std::optional<Clock::time_point> exited_at;

  while (true) {
    const auto now = Clock::now();
    if (!exited_at && has_exited(pid)) {
      // Descendants that ignored SIGTERM go with the group before the leader is reaped.
      if (result.timed_out) ::kill(-pid, SIGKILL);
      const ExitStatus st = reap(pid);
      result.exit_code = st.exit_code;
      result.signal = st.signal;
      exited_at = now;
      close_fd(in_fd);
    }
    if (exited_at && ((out_fd < 0 && err_fd < 0) || now - *exited_at >= kDrainAfterExit)) break;
    if (!exited_at) {
      if (!term_sent_at && now >= deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGTERM);
        term_sent_at = now;
        close_fd(in_fd);
      } else if (term_sent_at && !kill_sent && now - *term_sent_at >= kKillGrace) {
        ::kill(-pid, SIGKILL);
        kill_sent = true;
      }
    }

    pollfd fds[3];
    nfds_t count = 0;
    if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    milliseconds wait = kExitPollTick;
    if (count > 0 && !exited_at && !kill_sent) {
      // Pipe events wake us; the tick only bounds how late a time-out or silent exit is seen.
      wait = std::max(milliseconds(1),
                      std::chrono::duration_cast<milliseconds>(
                          (term_sent_at ? *term_sent_at + kKillGrace : deadline) - now));
      wait = std::min(wait, milliseconds(250));
    } else if (exited_at) {
      wait = std::chrono::duration_cast<milliseconds>(*exited_at + kDrainAfterExit - now);
    } else if (!kill_sent) {
      wait = milliseconds(2);
    }
    const int ready = ::poll(fds, count, static_cast<int>(std::max<long long>(0, wait.count())));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t n = write_no_sigpipe(in_fd, to_write.data(), to_write.size());
        if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) close_fd(in_fd);
      } else if (fds[i].fd == out_fd) {
        if (!read_some(out_fd, result.stdout_text, request.output_cap, result.stdout_truncated)) {
          close_fd(out_fd);
        }
      } else if (fds[i].fd == err_fd) {
        if (!read_some(err_fd, result.stderr_text, request.output_cap, result.stderr_truncated)) {
          close_fd(err_fd);
        }
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  return result;
}

Result<ChildProcess> spawn_process(const ProcessRequest& request, ChildStdio stdio) {
  auto spawned = spawn_child(request, stdio);
  if (!spawned) return fail(spawned.error());
  track_group(spawned->pid);
  return ChildProcess(spawned->pid, spawned->in, spawned->out, spawned->err);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) stop();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    stderr_fd_ = std::move(other.stderr_fd_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) stop();
  close_fds();
}

void ChildProcess::close_fds() noexcept {
  stdin_fd_.reset();
  stdout_fd_.reset();
  stderr_fd_.reset();
}

void ChildProcess::close_stdin() noexcept {
  stdin_fd_.reset();
}

bool ChildProcess::signal_group(int sig) noexcept {
  if (pid_ <= 0 || status_) return false;
  return ::kill(-pid_, sig) == 0;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  if (!has_exited(pid_)) return std::nullopt;
  untrack_group(pid_);
  status_ = reap(pid_);
  return status_;
}

ExitStatus ChildProcess::wait() {
  if (!status_ && pid_ > 0) {
    wait_exited(pid_);
    untrack_group(pid_);
    status_ = reap(pid_);
  }
  return status_.value_or(ExitStatus{});
}

bool ChildProcess::wait_exit(milliseconds limit) {
  if (status_ || pid_ <= 0) return true;
  const auto give_up = Clock::now() + limit;
  while (!has_exited(pid_)) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kExitPollTick);
  }
  return true;
}

ExitStatus ChildProcess::stop(milliseconds grace) {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  ::kill(-pid_, SIGTERM);
  const auto give_up = Clock::now() + grace;
  while (!has_exited(pid_) && Clock::now() < give_up) std::this_thread::sleep_for(kExitPollTick);
  // SIGKILL while the leader is still unreaped, so the group id is still ours.
  ::kill(-pid_, SIGKILL);
  untrack_group(pid_);
  status_ = reap(pid_);
  return *status_;
}

void stop_child_groups(milliseconds grace) {
  {
    std::lock_guard lock(g_groups_mutex);
    for (const pid_t leader : g_live_groups) ::kill(-leader, SIGTERM);
  }
  const auto give_up = Clock::now() + grace;
  while (Clock::now() < give_up) {
    bool running = false;
    {
      std::lock_guard lock(g_groups_mutex);
      for (const pid_t leader : g_live_groups) running = running || !has_exited(leader);
    }
    if (!running) break;
    std::this_thread::sleep_for(kExitPollTick);
  }
  // Members that ignored SIGTERM go now, while every leader in the set is still unreaped.
  std::lock_guard lock(g_groups_mutex);
  for (const pid_t leader : g_live_groups) ::kill(-leader, SIGKILL);
}

std::size_t read_from_pipe(int fd, std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

}  // namespace zorv::platform

namespace zorv::platform {

bool process_exists(std::uint32_t pid) noexcept {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Result<std::uint32_t> spawn_detached(
    const fs::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra_env) env.push_back(name + "=" + value);

  SpawnSetup setup;
  auto* fa = &setup.actions;
  posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail(CoreError::io(std::strerror(rc), rc));
  // The child outlives our interest in it; only its exit status has to be collected.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<std::uint32_t>(pid);
}

Status open_folder(const fs::path& folder, std::function<void(const std::string&)> on_failure,
                   std::chrono::milliseconds limit) {
  if (folder.empty() || !folder.is_absolute()) {
    return fail(CoreError::config(
        fmt::format("Folder to open must be an absolute path: '{}'", folder.string())));
  }
  ProcessRequest request;
  request.argv = {"xdg-open", folder.string()};
  for (const auto name : kOpenFolderEnv) request.inherit_env.emplace_back(name);
  request.timeout = limit;
  request.output_cap = 64u << 10;
  // The opener may wait on the session's file browser; the caller never waits on it.
  std::thread([request = std::move(request), on_failure = std::move(on_failure)] {
    auto out = run_process(request);
    std::string reason;
    if (!out) {
      reason = out.error().message();
    } else if (out->timed_out) {
      reason = fmt::format("xdg-open did not finish within {} ms", request.timeout.count());
    } else if (out->exit_code != 0) {
      reason = out->signal ? fmt::format("xdg-open ended by signal {}", *out->signal)
                           : fmt::format("xdg-open exited with status {}", out->exit_code);
    }
    if (!reason.empty() && on_failure) on_failure(reason);
  }).detach();
  return {};
}

}  // namespace zorv::platform
