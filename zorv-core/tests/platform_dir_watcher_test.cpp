// Folder change notifications on a real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir_watcher.hpp"
#include "temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> names;

  void add(const DirChange& change) {
    {
      std::lock_guard lock(mutex);
      names.push_back(change.name.value_or(""));
    }
    cv.notify_all();
  }
  // Waits until `name` has been seen; false when it never was.
  bool wait_for(const std::string& name) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return std::count(names.begin(), names.end(), name) > 0; });
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
};

// A watcher that settles between batches still reports every file that changed, but a file
// written again and again meanwhile comes as one change, and it stops while it settles.
TEST(DirWatcher, SettlingFoldsAFilesRepeatedWritesAndMissesNoFile) {
  zorv::testing::TempDir tmp;
  Seen seen;
  auto watcher = DirWatcher::watch(
      tmp.path(), [&](const DirChange& c) { seen.add(c); }, 300ms);
  ASSERT_TRUE(watcher) << watcher.error().message();

  std::ofstream(tmp.path() / "first") << "x";
  ASSERT_TRUE(seen.wait_for("first"));
  {
    // Written while the watcher settles: one descriptor, a hundred writes a little apart, as
    // calls come (each would wake a watcher that does not settle).
    std::ofstream log(tmp.path() / "log", std::ios::binary);
    for (int i = 0; i < 100; ++i) {
      log << "line\n" << std::flush;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::ofstream(tmp.path() / "other") << "y";
  EXPECT_TRUE(seen.wait_for("log"));
  EXPECT_TRUE(seen.wait_for("other"));
  // Create, one folded modify and the close, give or take a batch cut by a busy machine.
  EXPECT_LE(seen.count("log"), 12u);

  std::ofstream(tmp.path() / "last") << "z";
  ASSERT_TRUE(seen.wait_for("last"));
  watcher->reset();  // ends while the watcher settles after that change
}

}  // namespace
}  // namespace zorv::platform
