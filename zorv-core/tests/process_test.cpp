#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemPath = "/usr/bin:/bin";

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

ProcessRequest sh(std::string script) {
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", std::move(script)};
  request.extra_env = {{"PATH", kSystemPath}};
  return request;
}

// Alive means present and not a zombie: a killed orphan may wait for a reaper that never comes.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  const auto paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z';
}

// A signalled process ends asynchronously: give it a moment to go.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !process_alive(pid);
}

TEST(Process, CapturesOutputAndExitCode) {
  auto out = run_process(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->signal.has_value());
  EXPECT_FALSE(out->timed_out);
}

TEST(Process, FeedsStdinWhileReadingLargeOutputUnderTheCap) {
  ProcessRequest request;
  request.argv = {"/bin/cat"};
  request.stdin_text = std::string(3 << 20, 'x');  // well beyond a pipe buffer both ways
  request.output_cap = 1000;
  auto out = run_process(request);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text, std::string(1000, 'x'));
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_FALSE(out->stderr_truncated);

  request.stdin_text = "hello";
  request.output_cap = kDefaultOutputCap;
  out = run_process(request);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, "hello");
  EXPECT_FALSE(out->stdout_truncated);
}

TEST(Process, TimeoutStopsTheWholeGroup) {
  auto request = sh("sleep 30 & echo $!; wait");
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto out = run_process(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->signal, SIGTERM);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_LT(elapsed, 20s);  // nowhere near the child's own 30 s
  const pid_t grandchild = std::stoi(out->stdout_text);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Process, ChildIgnoringSigtermIsKilled) {
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as well.
  auto request = sh("trap '' TERM; sleep 30");
  request.timeout = 200ms;
  auto out = run_process(request);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->signal, SIGKILL);
}

TEST(Process, EnvironmentHoldsOnlyTheAllowList) {
  ::setenv("ZORV_TEST_KEEP", "kept", 1);
  ::setenv("ZORV_TEST_DROP", "dropped", 1);
  ::setenv("ZORV_TEST_OVERRIDE", "old", 1);
  ProcessRequest request;
  request.argv = {"/usr/bin/env"};
  request.inherit_env = {"ZORV_TEST_KEEP", "ZORV_TEST_OVERRIDE", "ZORV_TEST_UNSET_NAME"};
  request.extra_env = {{"ZORV_TEST_EXTRA", "a=b c"}, {"ZORV_TEST_OVERRIDE", "new"}};
  auto out = run_process(request);
  ::unsetenv("ZORV_TEST_KEEP");
  ::unsetenv("ZORV_TEST_DROP");
  ::unsetenv("ZORV_TEST_OVERRIDE");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(lines_of(out->stdout_text),
            (std::set<std::string>{"ZORV_TEST_KEEP=kept", "ZORV_TEST_OVERRIDE=new",
                                   "ZORV_TEST_EXTRA=a=b c"}));
}

TEST(Process, ProgramLookupUsesOnlyTheChildsPath) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  ProcessRequest request;
  request.argv = {"env"};
  auto missing = run_process(request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_program_not_found(missing.error())) << missing.error().message();

  request.inherit_env = {"PATH"};
  auto found = run_process(request);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->stdout_text, "PATH=" + std::string(std::getenv("PATH")) + "\n");
}

TEST(Process, MissingProgramIsReportedDistinctly) {
  for (const char* program : {"/nonexistent/zorv-prog", "zorv-no-such-program"}) {
    ProcessRequest request;
    request.argv = {program};
    request.extra_env = {{"PATH", kSystemPath}};
    auto out = run_process(request);
    ASSERT_FALSE(out.has_value()) << program;
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Io);
    EXPECT_TRUE(is_program_not_found(out.error())) << out.error().message();
  }
  ProcessRequest bad_dir;
  bad_dir.argv = {"/bin/true"};
  bad_dir.working_dir = "/nonexistent/dir";
  auto out = run_process(bad_dir);
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(is_program_not_found(out.error()));
}

TEST(Process, RunsInTheWorkingDirectory) {
  std::string tmpl = (fs::temp_directory_path() / "zorv-process-test-XXXXXX").string();
  const fs::path dir = fs::canonical(::mkdtemp(tmpl.data()));
  ProcessRequest request;
  request.argv = {"/bin/pwd"};
  request.working_dir = dir;
  auto out = run_process(request);
  fs::remove_all(dir);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, dir.string() + "\n");
}

TEST(Process, SpawnedChildTalksOverPipesAndCanBeStopped) {
  ProcessRequest request;
  request.argv = {"/bin/cat"};
  auto child = spawn_process(request, ChildStdio{true, true, false});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_EQ(::write(child->stdin_fd(), "ping\n", 5), 5);
  child->close_stdin();
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "ping\n");
  const ExitStatus status = child->wait();
  EXPECT_EQ(status.exit_code, 0);

  ProcessRequest sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  auto running = spawn_process(sleeper);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->try_wait().has_value());
  const pid_t pid = running->pid();
  EXPECT_EQ(running->stop().signal, SIGTERM);
  EXPECT_TRUE(ends_soon(pid));
  EXPECT_FALSE(running->signal_group(SIGTERM));
}

// A parent killed without a chance to clean up (kill -9, a crash) takes its children along;
// otherwise one blocked on a pipe or a FIFO would wait forever past every time limit.
TEST(Process, ChildDiesWithItsParent) {
  // Not with the thread that started it: a batch step's or a script's thread ends long before
  // the downstream server it started.
  std::optional<ChildProcess> kept;
  std::thread([&] {
    ProcessRequest sleeper;
    sleeper.argv = {"/bin/sleep", "60"};
    auto child = spawn_process(sleeper);
    if (child) kept.emplace(std::move(*child));
  }).join();
  ASSERT_TRUE(kept.has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(process_alive(kept->pid()));
  EXPECT_EQ(kept->stop().signal, SIGTERM);

#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer refuses to start threads in a forked copy of a threaded process, and
  // the spawner is a thread.
  GTEST_SKIP() << "a forked parent cannot start the spawner under the thread sanitizer";
#endif
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ProcessRequest sleeper;
    sleeper.argv = {"/bin/sleep", "60"};
    auto child = spawn_process(sleeper);
    const pid_t pid = child ? child->pid() : -1;
    (void)!::write(pids[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(pids[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(pids[0]);
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(process_alive(sleeper));
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  const bool ended = ends_soon(sleeper);
  if (!ended) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zorv::platform
