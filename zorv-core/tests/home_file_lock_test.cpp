// The per-file home lock holds across processes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/home_file_lock.hpp"
#include "core/home_layout.hpp"
#include "platform/file_lock.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::retrieval {
namespace {

int read_counter(const std::filesystem::path& p) {
  auto text = util::read_file(p);
  return text && !text->empty() ? std::stoi(*text) : 0;
}

// Read, change, rewrite: without the lock, concurrent writers lose increments.
void increment(const std::filesystem::path& p, int times) {
  for (int i = 0; i < times; ++i) {
    std::lock_guard lock(core::home_file_lock(p));
    const int value = read_counter(p);
    (void)util::write_file_atomic(p, std::to_string(value + 1));
  }
}

TEST(HomeFileLock, ProcessesAndThreadsNeverLoseAnUpdate) {
  testing::TempDir dir;
  const auto counter = dir.path() / "counter.json";
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  constexpr int kTimes = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(increment, counter, kTimes);
      for (auto& t : threads) t.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The same path spelled differently is the same lock.
  increment(dir.path() / "." / "counter.json", kTimes);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_counter(counter), (kProcesses * kThreads + 1) * kTimes);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".counter.json.zorv-lock"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "counter.json.lock"));
}

TEST(HomeFileLock, OneLockPerFileHoweverThePathIsSpelt) {
  testing::TempDir dir;
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  auto& lock = core::home_file_lock(real / "sub" / "f.json");
  for (const auto& spelt : {dir.path() / "link" / "sub" / "f.json",
                            dir.path() / "link" / "." / "sub" / ".." / "sub" / "f.json",
                            real / "sub" / "" / "f.json"}) {
    EXPECT_EQ(&core::home_file_lock(spelt), &lock) << spelt;
  }
  // A file and folder that do not exist yet, behind the link, resolve as far as they can.
  EXPECT_EQ(&core::home_file_lock(dir.path() / "link" / "new" / "g.json"),
            &core::home_file_lock(real / "new" / "g.json"));
  EXPECT_NE(&core::home_file_lock(real / "sub" / "g.json"), &lock);
}

// The deadline form gives up while another process holds the file, leaving this process's
// threads free to take it once that holder is gone; a folder not made yet is made.
TEST(HomeFileLock, ADeadlineGivesUpWhileAnotherProcessHoldsIt) {
  testing::TempDir dir;
  const auto file = dir.path() / "not-yet" / "paths";
  auto& lock = core::home_file_lock(file);
  platform::FileLock other;  // a second open file: flock excludes it as it does another process
  ASSERT_TRUE(other.acquire(core::home_file_lock_path(file)));
  EXPECT_FALSE(lock.try_lock_for(std::chrono::milliseconds(30)));
  other.release();
  auto later = std::async(std::launch::async, [&] {
    const bool had = lock.try_lock_for(std::chrono::seconds(30));
    if (had) lock.unlock();
    return had;
  });
  EXPECT_TRUE(later.get());
  ASSERT_TRUE(lock.try_lock_for(std::chrono::seconds(30)));
  EXPECT_FALSE(other.try_acquire(core::home_file_lock_path(file)));
  lock.unlock();
}

}  // namespace
}  // namespace zorv::retrieval
