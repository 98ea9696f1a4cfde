// One desktop per home: the lock, the pid inside it, and the probe that writes nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/desktop_lock.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::core {
namespace {

namespace fs = std::filesystem;

TEST(DesktopLock, HolderWritesItsPidAndASecondHolderIsRefusedWithIt) {
  testing::TempDir dir;
  const HomeLayout home(dir.path() / "home");
  // The probe of a home no desktop ever ran on creates nothing.
  EXPECT_FALSE(running_desktop_pid(HomeLayout(dir.path() / "none")).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "none"));

  platform::FileLock first;
  ASSERT_TRUE(acquire_desktop_lock(home, first));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(*util::read_file(desktop_lock_path(home)), pid + "\n");
  EXPECT_EQ(running_desktop_pid(home), std::optional<long>(::getpid()));

  platform::FileLock second;
  auto refused = acquire_desktop_lock(home, second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Zorv is already running on this home (pid " + pid + ")");
  EXPECT_FALSE(second.held());

  first.release();
  EXPECT_FALSE(running_desktop_pid(home).has_value());
  EXPECT_TRUE(acquire_desktop_lock(home, second));
}

// A lock file that cannot be opened is a failure of its own, never "already running".
TEST(DesktopLock, ALockFileThatCannotBeOpenedIsNamedNotTakenForAHolder) {
  testing::TempDir dir;
  const HomeLayout home(dir.path());
  fs::create_directory(desktop_lock_path(home));
  platform::FileLock lock;
  auto refused = acquire_desktop_lock(home, lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(refused.error().message().find(desktop_lock_path(home).string()), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(running_desktop_pid(home).has_value());
}

}  // namespace
}  // namespace zorv::core
