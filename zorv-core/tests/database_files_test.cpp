#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/confined_file.hpp"
#include "platform/file_io.hpp"
#include "platform/file_status.hpp"
#include "platform/line_window.hpp"
#include "posix_locks.hpp"
#include "storage/db_router.hpp"
#include "storage/sqlite.hpp"
#include "storage_test_support.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool holds_lock_on(const fs::path& p) {
  return zorv::testing::holds_posix_lock(p);
}

void commit_row(const storage::SqliteStore& store) {
  auto done = storage::run_write_job(store, [](storage::Connection& c) -> Status {
    if (auto made = c.exec("CREATE TABLE IF NOT EXISTS probe(x)"); !made) return made;
    return c.exec("INSERT INTO probe VALUES (1)");
  });
  ASSERT_TRUE(done.get());
}

// Every way the process opens a file it is given, each answering the refusal's text or "".
std::vector<std::pair<std::string, std::function<std::string(const fs::path&)>>> readers() {
  const auto text = [](const auto& result) -> std::string {
    return result ? std::string() : result.error().message();
  };
  return {
      {"read_file", [=](const fs::path& p) { return text(util::read_file(p)); }},
      {"read_bounded_file (links followed)",
       [](const fs::path& p) -> std::string {
         platform::BoundedReadOptions o;
         o.max_bytes = 1 << 20;
         o.follow_final_link = true;
         auto r = platform::read_bounded_file(p, o);
         return r ? std::string() : platform::read_error_to_core(r.error(), p).message();
       }},
      {"read_regular_file",
       [](const fs::path& p) -> std::string {
         auto r = platform::read_regular_file(p, 1 << 20);
         return r ? std::string() : r.error().reason;
       }},
      {"read_file_from",
       [](const fs::path& p) -> std::string {
         return platform::read_file_from(p, 0).empty() ? "refused" : "";
       }},
      {"open_for_read",
       [=](const fs::path& p) { return text(platform::FileHandle::open_for_read(p)); }},
      {"read_line_window",
       [=](const fs::path& p) {
         return text(platform::read_line_window(p, 0, 4096, 100, platform::FirstLine::keep));
       }},
      {"append_file", [=](const fs::path& p) { return text(util::append_file(p, "x")); }},
      {"write_file_in_place",
       [=](const fs::path& p) { return text(util::write_file_in_place(p, "x")); }},
      {"write_file_atomic",
       [=](const fs::path& p) { return text(util::write_file_atomic(p, "x")); }},
  };
}

TEST(DatabaseFiles, NoReaderOpensAnyDatabaseOfTheHomeHoweverItIsNamed) {
  TempDir home;
  TempDir elsewhere;
  const fs::path shared = home.path() / "shared.db";
  // A database of the home this process does not hold open is protected too.
  fs::create_directories(home.path() / "agents");
  { std::ofstream(home.path() / "agents" / "ghost.db") << "SQLite format 3"; }
  storage::DbRouter router{core::HomeLayout(home.path())};
  auto store = router.get_shared_store();
  ASSERT_TRUE(store) << store.error().message();
  commit_row(*(*store)->store);
  ASSERT_TRUE(fs::exists(home.path() / "shared.db-shm"));
  ASSERT_TRUE(holds_lock_on(shared));
  ASSERT_TRUE(holds_lock_on(home.path() / "shared.db-shm"));

  fs::create_symlink(shared, elsewhere.path() / "link.md");
  fs::create_hard_link(shared, elsewhere.path() / "hard.md");
  fs::create_hard_link(home.path() / "shared.db-shm", elsewhere.path() / "shm-hard.bin");
  const fs::path spellings[] = {
      shared,
      home.path() / "shared.db-wal",
      home.path() / "shared.db-shm",
      home.path() / "agents" / ".." / "shared.db",
      home.path() / "agents" / "ghost.db",
      elsewhere.path() / "link.md",
      elsewhere.path() / "hard.md",
      elsewhere.path() / "shm-hard.bin",
  };
  for (const auto& [name, read] : readers()) {
    for (const auto& path : spellings) {
      const std::string answer = read(path);
      EXPECT_NE(answer, "") << name << " opened " << path;
      if (answer != "refused" && answer.find("is a symbolic link") == std::string::npos) {
        EXPECT_NE(answer.find("'" + path.string() +
                              "' is a database of this Zorv home; it is read through SQLite only"),
                  std::string::npos)
            << name << ": " << answer;
      }
    }
  }
  // The confined writer renames over its target: a database there would be replaced.
  EXPECT_FALSE(platform::write_file_confined(home.path(), "agents", "ghost.db", "x"));

  EXPECT_TRUE(holds_lock_on(shared)) << "a descriptor of the database was closed";
  EXPECT_TRUE(holds_lock_on(home.path() / "shared.db-shm"));
  commit_row(*(*store)->store);

  // Other files of the home and elsewhere read as before.
  { std::ofstream(elsewhere.path() / "note.md") << "hello"; }
  for (const auto& [name, read] : readers()) {
    EXPECT_EQ(read(elsewhere.path() / "note.md"), "") << name;
  }
}

// A path checked and then opened could be swapped to the database in between; the opener
// checks what it opened as a bare reference and opens that very file, so no swap, of a link
// at the name, of a hard link renamed over it or of a folder link on the way, hands a reader
// a descriptor of the database.
TEST(DatabaseFiles, NoSwapBetweenCheckAndOpenReachesTheDatabase) {
  TempDir home;
  TempDir play;
  const fs::path shared = home.path() / "shared.db";
  storage::DbRouter router{core::HomeLayout(home.path())};
  auto store = router.get_shared_store();
  ASSERT_TRUE(store) << store.error().message();
  commit_row(*(*store)->store);
  ASSERT_TRUE(holds_lock_on(shared));

  const fs::path note = play.path() / "note.md";
  { std::ofstream(note) << "plain"; }
  fs::create_directories(play.path() / "plain");
  { std::ofstream(play.path() / "plain" / "x.md") << "plain"; }
  fs::create_directories(play.path() / "evil");
  fs::create_hard_link(shared, play.path() / "evil" / "x.md");
  const fs::path by_link = play.path() / "link.md";
  const fs::path by_rename = play.path() / "hard.md";
  const fs::path by_folder = play.path() / "folder" / "x.md";
  fs::create_symlink(note, by_link);
  fs::copy_file(note, by_rename);
  fs::create_directory_symlink(play.path() / "plain", play.path() / "folder");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path tmp = play.path() / ".swap";
    for (bool bad = true; !stop.load(); bad = !bad) {
      std::error_code ec;
      fs::create_symlink(bad ? shared : note, tmp, ec);
      fs::rename(tmp, by_link, ec);
      fs::create_hard_link(bad ? shared : note, tmp, ec);
      fs::rename(tmp, by_rename, ec);
      fs::create_directory_symlink(play.path() / (bad ? "evil" : "plain"), tmp, ec);
      fs::rename(tmp, play.path() / "folder", ec);
    }
  });
  int read_plain = 0;
  for (int round = 0; round < 300; ++round) {
    for (const auto& [name, read] : readers()) {
      if (name.starts_with("write") || name.starts_with("append")) continue;
      for (const auto& path : {by_link, by_rename, by_folder}) {
        if (read(path).empty()) ++read_plain;
      }
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(read_plain, 0) << "the plain files were never read";
  EXPECT_TRUE(holds_lock_on(shared)) << "a descriptor of the database was closed";
  commit_row(*(*store)->store);
  std::string content;
  std::ifstream(note) >> content;
  EXPECT_EQ(content, "plain");
}

// What the opener creates and copies: a new file only where nothing is (a dangling link is not
// followed to make its target), and a copy onto the file itself leaves it whole.
TEST(DatabaseFiles, TheOpenerCreatesOnlyWhereNothingIsAndCopiesNothingOntoItself) {
  TempDir t;
  const fs::path target = t.path() / "target.md";
  fs::create_symlink(target, t.path() / "dangling.md");
  EXPECT_FALSE(util::write_file_in_place(t.path() / "dangling.md", "x"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(util::write_file_in_place(t.path() / "new.md", "fresh"));
  EXPECT_EQ(util::read_file(t.path() / "new.md").value(), "fresh");

  fs::create_symlink(t.path() / "new.md", t.path() / "same.md");
  EXPECT_FALSE(util::copy_file(t.path() / "new.md", t.path() / "same.md", true));
  EXPECT_EQ(util::read_file(t.path() / "new.md").value(), "fresh");
  EXPECT_FALSE(util::copy_file(t.path() / "new.md", t.path() / "same.md", false));
  EXPECT_TRUE(util::copy_file(t.path() / "new.md", t.path() / "copy.md", false));
  EXPECT_EQ(util::read_file(t.path() / "copy.md").value(), "fresh");
}

TEST(DatabaseFiles, AProjectDatabaseIsProtectedWhileTheRouterHoldsIt) {
  TempDir home;
  TempDir project;
  fs::create_directories(project.path() / ".zorv");
  { std::ofstream(project.path() / ".zorv" / "isolated") << ""; }
  const fs::path db = project.path() / ".zorv" / "project.db";
  {
    storage::DbRouter router{core::HomeLayout(home.path())};
    auto opened = router.isolated_project_db(project.path());
    ASSERT_TRUE(opened) << opened.error().message();
    commit_row(*(*opened)->store);
    EXPECT_EQ(
        util::database_refusal(db),
        "'" + db.string() + "' is a database of this Zorv home; it is read through SQLite only");
    EXPECT_TRUE(holds_lock_on(db));
  }
  EXPECT_EQ(util::database_refusal(db), std::nullopt) << "released with its store";
  EXPECT_TRUE(util::read_file(db));
}

}  // namespace
}  // namespace zorv
