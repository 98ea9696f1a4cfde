// Which paths lie in an isolated project, and lifting a project's isolation marker: only the
// project's own marker is ever removed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <thread>

#include "core/isolation_marker.hpp"
#include "platform/mounts.hpp"
#include "projects/isolation.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace zorv::projects {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The marker's place is found first and removed after: a `.zorv` swapped meanwhile for a link
// to another project's folder must not lift that project's marker.
TEST(IsolationMarker, RemovalNeverFollowsAFolderSwappedForALink) {
  testing::TempDir dir;
  const auto project = dir.path() / "project";
  const auto other = dir.path() / "other";
  write(project / ".zorv" / "isolated", "nda=true\n");
  write(other / ".zorv" / "isolated", "nda=true\n");
  auto place = isolation_marker_place(project);
  ASSERT_TRUE(place) << place.error().message();

  fs::rename(project / ".zorv", project / ".zorv-parked");
  fs::create_directory_symlink(other / ".zorv", project / ".zorv");
  EXPECT_TRUE(remove_isolation_marker(project, *place));
  EXPECT_TRUE(fs::exists(other / ".zorv" / "isolated"));

  fs::remove(project / ".zorv");
  fs::rename(project / ".zorv-parked", project / ".zorv");
  EXPECT_FALSE(remove_isolation_marker(project, *place));
  EXPECT_FALSE(fs::exists(project / ".zorv" / "isolated"));
  // Nothing there any more is no failure.
  EXPECT_FALSE(remove_isolation_marker(project, *place));
}

// One marked repository `p` and the ways a path can lead into it; each is part of `p` and
// gives `p` itself as the project, so its data goes where the root's does.
TEST(IsolatedProjectRoot, EveryWayIntoAMarkedRepositoryLeadsToItsRoot) {
  testing::TempDir dir;
  const auto p = dir.path() / "p";
  write(p / ".zorv" / "isolated", "nda=true\n");
  write(p / "src" / "deep" / "a.txt", "x");
  fs::create_directories(p / ".git" / "worktrees" / "wt");
  write(p / ".git" / "worktrees" / "wt" / "commondir", "../..\n");
  // A linked worktree elsewhere: its checkout has no marker (it is untracked in `p`).
  const auto wt = dir.path() / "elsewhere" / "wt";
  write(wt / ".git", "gitdir: " + (p / ".git" / "worktrees" / "wt").string() + "\n");
  // The same with the marker tracked, and with a relative pointer.
  const auto tracked = dir.path() / "tracked";
  write(tracked / ".zorv" / "isolated", "nda=true\n");
  write(tracked / ".git", "gitdir: ../p/.git/worktrees/wt\r\n");
  fs::create_directory_symlink(p, dir.path() / "link");
  fs::create_directory_symlink(p / "src", dir.path() / "link-src");

  for (const fs::path& path : {
           p,
           p / "src",
           p / "src" / "deep",
           p / "src" / "deep" / "a.txt",
           p / "src" / "not" / "yet" / "made",
           dir.path() / "link" / "src",
           dir.path() / "link-src" / "deep",
           dir.path() / "link-src" / ".." / "src",  // `..` after a link: still inside `p`
           wt,
           wt / "src" / "new",
           tracked / "src",
       }) {
    const auto root = core::isolated_project_root(path);
    ASSERT_TRUE(root) << path;
    EXPECT_EQ(*root, p) << path;
    EXPECT_TRUE(IsolationIndex({}).is_isolated(path.string())) << path;
  }
}

TEST(IsolatedProjectRoot, OrdinaryPathsAndHostileGitPointersAreNotIsolated) {
  testing::TempDir dir;
  const auto p = dir.path() / "p";
  write(p / ".zorv" / "isolated", "nda=true\n");
  write(p / ".git" / "worktrees" / "wt" / "commondir", "../..\n");
  const auto plain = dir.path() / "plain";
  write(plain / "src" / "a.txt", "x");
  // A worktree pointer that is a link, that names nothing, or that leads to a git folder with
  // no `commondir`: none leads anywhere.
  const auto linked = dir.path() / "linked";
  write(dir.path() / "pointer", "gitdir: " + (p / ".git" / "worktrees" / "wt").string() + "\n");
  fs::create_directories(linked);
  fs::create_symlink(dir.path() / "pointer", linked / ".git");
  const auto dangling = dir.path() / "dangling";
  write(dangling / ".git", "gitdir: " + (dir.path() / "nowhere").string() + "\n");
  const auto bare = dir.path() / "bare";
  write(bare / ".git", "gitdir: " + p.string() + "\n");
  const auto huge = dir.path() / "huge";
  write(huge / ".git", std::string(1 << 20, 'g'));

  for (const fs::path& path : {plain, plain / "src", plain / "missing" / "deep", linked, dangling,
                               bare, huge, dir.path()}) {
    EXPECT_FALSE(core::isolated_project_root(path)) << path;
  }
  EXPECT_FALSE(core::isolated_project_root(""));
}

// One call works each root out once, so its parts agree; what it found is never carried into
// the next call, nor seen by another thread: a project marked between two calls is isolated
// from the second on.
TEST(IsolatedProjectRoot, OneCallsAnswersEndWithTheCall) {
  testing::TempDir dir;
  const auto p = dir.path() / "p";
  fs::create_directories(p / "src");
  {
    core::IsolationCallScope call;
    EXPECT_FALSE(core::isolated_project_root(p / "src"));
    write(p / ".zorv" / "isolated", "nda=true\n");
    {
      core::IsolationCallScope inner;
      EXPECT_FALSE(core::isolated_project_root(p / "src"));
    }
    EXPECT_FALSE(core::isolated_project_root(p / "src"));
    std::optional<fs::path> elsewhere;
    std::thread([&] { elsewhere = core::isolated_project_root(p / "src"); }).join();
    EXPECT_EQ(elsewhere, p);
  }
  core::IsolationCallScope next;
  EXPECT_EQ(core::isolated_project_root(p / "src"), p);
  fs::remove_all(p / ".zorv");
  EXPECT_EQ(core::isolated_project_root(p / "src"), p);
  EXPECT_FALSE(core::isolated_project_root(p));
}

// A folder bound from inside a marked project is found under the name it was bound from.
TEST(BoundSourcePaths, NamesTheFolderAFileSystemsMountShowsIt) {
  const auto table = platform::parse_mountinfo(
      "22 1 0:21 / / rw - overlay overlay rw\n"
      "30 22 8:1 / /data rw - ext4 /dev/sda1 rw\n"
      "31 22 8:1 /clients/p/vendor/lib /scan/my\\040lib rw - ext4 /dev/sda1 rw\n"
      "32 22 8:1 /clients /mnt/c rw - ext4 /dev/sda1 rw\n"
      "bad line\n");
  ASSERT_EQ(table.size(), 4U);
  EXPECT_EQ(table[2].mount_point, "/scan/my lib");
  EXPECT_EQ(platform::bound_source_paths("/scan/my lib/src", table),
            (std::vector<fs::path>{"/data/clients/p/vendor/lib/src", "/mnt/c/p/vendor/lib/src"}));
  // On a mount of a whole file system there is no other name.
  EXPECT_TRUE(platform::bound_source_paths("/data/clients/p", table).empty());
  EXPECT_TRUE(platform::bound_source_paths("/home/u", table).empty());
}

constexpr const char* kMountChildEnv = "ZORV_MOUNT_TABLE_CHILD";

// In a mount namespace of its own (the parent below starts it so): the table read before a bind
// mount is made is not what a call after it gets, and the same once it is gone again.
TEST(MountTableChild, SeesAMountMadeAfterItWasRead) {
  const char* scratch = std::getenv(kMountChildEnv);
  if (scratch == nullptr) GTEST_SKIP() << "runs as the child of AMountMadeAfterAReadIsSeen";
  const fs::path from = fs::path(scratch) / "from";
  const fs::path onto = fs::path(scratch) / "onto";
  fs::create_directories(from);
  fs::create_directories(onto);
  const auto before = platform::read_mountinfo();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(platform::read_mountinfo().size(), before.size());
  ASSERT_EQ(::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0);
  const auto mounted = platform::read_mountinfo();
  EXPECT_EQ(mounted.size(), before.size() + 1);
  EXPECT_FALSE(platform::bound_source_paths(fs::canonical(onto), mounted).empty());
  ASSERT_EQ(::umount(onto.c_str()), 0);
  EXPECT_EQ(platform::read_mountinfo().size(), before.size());
}

TEST(MountTable, AMountMadeAfterAReadIsSeen) {
  testing::TempDir dir;
  const std::string env_entry = std::string(kMountChildEnv) + "=" + dir.path().string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env_entry.c_str()));
  envp.push_back(nullptr);
  std::string unshare = "unshare", mount_ns = "--mount", private_ = "--propagation=private";
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MountTableChild.SeesAMountMadeAfterItWasRead";
  // Whether this machine lets the tests make a mount namespace at all.
  {
    char* probe[] = {unshare.data(), mount_ns.data(), private_.data(), const_cast<char*>("true"),
                     nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, probe, envp.data()) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "no mount namespace for the tests here";
    }
  }
  char* argv[] = {unshare.data(), mount_ns.data(), private_.data(),
                  exe.data(),     filter.data(),   nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "unshare", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zorv::projects
