#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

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

// A recording opener first on this process's PATH: it writes its arguments and environment
// to a file, then exits with the status (or sleeps for the seconds) the test asks for.
class OpenFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    const fs::path script = bin_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do echo \"arg:$a\"; done > \"$0.rec.tmp\"\n"
                             "env >> \"$0.rec.tmp\"\n"
                             "mv \"$0.rec.tmp\" \"$0.rec\"\n"
                             "if [ -f \"$0.sleep\" ]; then sleep \"$(cat \"$0.sleep\")\"; fi\n"
                             "exit \"$(cat \"$0.status\" 2>/dev/null || echo 0)\"\n";
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + kSystemPath).c_str(), 1);
    ::setenv("ZORV_TEST_PARENT_SECRET", "s3cret", 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZORV_TEST_PARENT_SECRET");
  }
  // The recording once the opener wrote it; empty after 10 s.
  std::string recording() const {
    const fs::path rec = bin_ / "xdg-open.rec";
    for (int i = 0; i < 200 && !fs::exists(rec); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(rec);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zorv::testing::TempDir tmp_;
  fs::path bin_ = tmp_.path() / "bin";
  std::string old_path_;
};

TEST_F(OpenFolderTest, PassesOnlyTheFolderAndTheAllowedEnvironment) {
  const fs::path folder = tmp_.path() / "models dir" / "-embed";
  ASSERT_TRUE(open_folder(folder).has_value());
  const auto lines = lines_of(recording());
  std::set<std::string> args;
  for (const auto& l : lines)
    if (l.starts_with("arg:")) args.insert(l);
  EXPECT_EQ(args, (std::set<std::string>{"arg:" + folder.string()}));
  EXPECT_TRUE(lines.contains("PATH=" + bin_.string() + ":" + kSystemPath));
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("ZORV_TEST_PARENT_SECRET")) << l;
}

TEST_F(OpenFolderTest, RefusesARelativeFolderAndStartsNothing) {
  for (const char* folder : {"", "embed", "../x"}) {
    auto st = open_folder(folder);
    ASSERT_FALSE(st.has_value()) << folder;
    EXPECT_EQ(st.error().kind(), CoreError::Kind::Config) << folder;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(bin_ / "xdg-open.rec"));
}

// The caller never waits; a failing or hanging opener is reported to the callback alone.
TEST_F(OpenFolderTest, ReportsAFailingOrOverrunningOpenerWithoutWaiting) {
  struct Case {
    const char* file;
    const char* content;
    std::string expected;
  };
  for (const Case& c : {Case{"xdg-open.status", "3", "xdg-open exited with status 3"},
                        Case{"xdg-open.sleep", "20", "xdg-open did not finish within 1000 ms"}}) {
    fs::remove(bin_ / "xdg-open.rec");
    fs::remove(bin_ / "xdg-open.status");
    fs::remove(bin_ / "xdg-open.sleep");
    std::ofstream(bin_ / c.file) << c.content;
    auto reason = std::make_shared<std::promise<std::string>>();
    auto future = reason->get_future();
    ASSERT_TRUE(open_folder(
                    tmp_.path(), [reason](const std::string& r) { reason->set_value(r); }, 1000ms)
                    .has_value());
    // Back before the opener has even been judged: the sleeping one is still running.
    if (std::string_view(c.file) == "xdg-open.sleep") {
      EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
    }
    ASSERT_EQ(future.wait_for(15s), std::future_status::ready) << c.file;
    EXPECT_EQ(future.get(), c.expected);
  }
}

}  // namespace
}  // namespace zorv::platform
