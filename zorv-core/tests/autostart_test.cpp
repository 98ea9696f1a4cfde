// Starting the desktop program with the session, on a temporary user home.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "autostart/autostart.hpp"
#include "platform/autostart.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "ui_prefs/persistence.hpp"

namespace zorv::autostart {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autostart, TheDefaultHomeWritesAndRemovesTheEntry) {
  TempDir dir;
  ScopedEnv home_env("HOME", dir.path().c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str());
  const core::HomeLayout home(dir.path() / ".zorv");
  const fs::path entry = dir.path() / "cfg" / "autostart" / "zorv-mindspan.desktop";

  // No entry yet: the default home reports what is on disk, not the preference's default.
  EXPECT_FALSE(get_startup_status(home).enabled);

  auto on = set_startup_config(home, true, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->platform, "xdg-autostart");
  EXPECT_EQ(on->registry_or_unit_path, entry.string());
  EXPECT_EQ(on->target_command, "\"zorv-desktop\" --hidden-tray");
  EXPECT_EQ(read(entry),
            "[Desktop Entry]\nType=Application\nName=Zorv Mindspan\nExec=\"zorv-desktop\" "
            "--hidden-tray\nTerminal=false\n");
  const auto status = get_startup_status(home);
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.hidden_tray);

  auto shown = set_startup_config(home, true, false);
  EXPECT_EQ(shown->target_command, "\"zorv-desktop\"");
  EXPECT_EQ(read(entry).find("--hidden-tray"), std::string::npos);

  auto off = set_startup_config(home, false, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(fs::exists(entry));
  // Switching off twice is no error.
  EXPECT_TRUE(set_startup_config(home, false, false));
  EXPECT_FALSE(ui_prefs::load_ui_prefs(home)->launch_at_startup);

  // A failed write is an error: the autostart folder is a file.
  std::ofstream(dir.path() / "cfg" / "autostart" / "x");
  fs::remove_all(dir.path() / "cfg" / "autostart");
  std::ofstream(dir.path() / "cfg" / "autostart") << "file";
  EXPECT_EQ(set_startup_config(home, true, true).error().kind(), CoreError::Kind::Io);
  // The refused switch is not stored: the preferences still say what is on disk.
  const auto kept = ui_prefs::load_ui_prefs(home);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->launch_at_startup);
  EXPECT_FALSE(kept->start_hidden_in_tray);
}

TEST(Autostart, AnotherHomeOnlyKeepsThePreference) {
  TempDir dir;
  ScopedEnv home_env("HOME", dir.path().c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str());
  const core::HomeLayout home(dir.path() / "elsewhere");
  // The preference's default (on) is the answer for a home that writes no entry.
  EXPECT_TRUE(get_startup_status(home).enabled);
  auto off = set_startup_config(home, false, true);
  ASSERT_TRUE(off);
  EXPECT_FALSE(get_startup_status(home).enabled);
  EXPECT_TRUE(set_startup_config(home, true, true)->enabled);
  EXPECT_FALSE(fs::exists(dir.path() / "cfg" / "autostart"));
}

TEST(Autostart, ExecQuoting) {
  EXPECT_EQ(platform::desktop_exec_quote("/a b/$x\"`\\"), "\"/a b/\\$x\\\"\\`\\\\\"");
  EXPECT_EQ(platform::desktop_exec_value("\"/a\\\\b\" 100%"), "\"/a\\\\\\\\b\" 100%%");
}

}  // namespace
}  // namespace zorv::autostart
