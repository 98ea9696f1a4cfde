#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/home_file_lock.hpp"
#include "git_memory/audit.hpp"
#include "git_memory/git_runner.hpp"
#include "git_memory/sync.hpp"
#include "mcp_log/mcp_log.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace zorv::git_memory {
namespace {

namespace fs = std::filesystem;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

constexpr std::string_view kElevenLines =
    "*.db\n*.db-wal\n*.db-shm\nmodels/\ncerts/\nsnapshots/\n*.jsonl\nmachine_profile.json\n"
    "network.json\nauth_token\n.zorv/isolated\n";

TEST(GitMemoryIgnoreFile, AppendsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const std::string full(kElevenLines);
  std::string full_crlf;
  for (char c : full) full_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, full},
      {"empty file", "", full},
      {"blanks around a rule count", "  *.db\t\n", "  *.db\t\n" + full.substr(5)},
      {"carriage returns dropped on rewrite", "keep\r\nme", "keep\nme\n" + full},
      {"complete file untouched", full_crlf, full_crlf},
      {"letter case matters", full.substr(5) + "*.DB\n", full.substr(5) + "*.DB\n*.db\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.before) write(dir.path() / ".gitignore", *c.before);
    ASSERT_TRUE(write_memory_repo_gitignore(dir.path())) << c.name;
    EXPECT_EQ(read(dir.path() / ".gitignore"), c.after) << c.name;
  }
}

TEST(GitMemoryBranchNames, StripsOriginAndHead) {
  EXPECT_EQ(remote_branch_names("  main\norigin/HEAD\norigin/main\norigin/feature/x\n\n"
                                "origin/origin/y\nHEAD"),
            (std::vector<std::string>{"main", "main", "feature/x", "y"}));
  EXPECT_TRUE(remote_branch_names("").empty());
}

TEST(GitMemoryRunner, MasksCredentialsAndKeepsTheEnvironmentOut) {
  EXPECT_EQ(platform::mask_url_userinfo("fatal: https://u:p@h/x and ssh://git@h:22/y, /plain@x"),
            "fatal: https://***@h/x and ssh://***@h:22/y, /plain@x");
  TempDir dir;
  ScopedEnv secret("ZORV_HOME", "/should/not/leak");
  auto out = run_git(dir.path(), {"var", "GIT_EDITOR"});
  ASSERT_TRUE(out);
  auto env = platform::run_process(platform::ProcessRequest{
      {"env"}, platform::git_env_allow_list(), {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->stdout_text.find("ZORV_HOME"), std::string::npos);
}

TEST(GitMemoryAudit, RepairsRulesOnAFolderWithoutGit) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  write(dir.path() / ".gitignore", "build/");  // no final line feed
  write(dir.path() / "01_MEMORY" / "a.md", "a");
  write(dir.path() / "skills" / "s" / "SKILL.md", "s");
  write(dir.path() / "02_DOMAINS" / "x.png", "p");
  fs::create_symlink(dir.path() / "01_MEMORY" / "a.md", dir.path() / "01_MEMORY" / "link.md");
  fs::create_directory_symlink(dir.path() / "skills", dir.path() / "02_DOMAINS" / "loop");

  const auto seen = inspect_git_memory(home);
  EXPECT_FALSE(seen.git_initialized || seen.remote_configured || seen.applied);
  EXPECT_EQ(seen.tracked_memory_files, 3u);
  EXPECT_EQ(seen.git_dir_bytes, 0u);
  EXPECT_EQ(seen.missing_gitignore_rules.size(), 16u);
  EXPECT_EQ(seen.missing_lfs_rules.size(), 5u);
  EXPECT_EQ(read(dir.path() / ".gitignore"), "build/");

  auto applied = audit_or_optimize_git_memory(home, true);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->applied && applied->gitignore_valid && applied->gitattributes_valid);
  EXPECT_TRUE(applied->missing_gitignore_rules.empty());
  EXPECT_FALSE(applied->gc_ran || applied->pruned_lfs || applied->pruned_remote_refs);
  std::string rules;
  for (const auto& r : memory_managed_ignore_rules()) rules += r + "\n";
  EXPECT_EQ(read(dir.path() / ".gitignore"), "build/\n" + rules);
  EXPECT_NE(rules.find("\n/projects/\n"), std::string::npos);
  std::string lfs = std::string(kMemoryLfsHeader) + "\n";
  for (const auto& r : memory_managed_lfs_rules()) lfs += r + "\n";
  EXPECT_EQ(read(dir.path() / ".gitattributes"), lfs);

  // Nothing missing: same bytes, same time stamp, no temporary file left.
  const auto stamp = fs::last_write_time(dir.path() / ".gitignore");
  ASSERT_TRUE(audit_or_optimize_git_memory(home, true));
  EXPECT_EQ(fs::last_write_time(dir.path() / ".gitignore"), stamp);
  EXPECT_EQ(read(dir.path() / ".gitattributes"), lfs);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }

  // A blank file gets the header.
  TempDir blank;
  write(blank.path() / ".gitignore", " \n");
  ASSERT_TRUE(audit_or_optimize_git_memory(core::HomeLayout(blank.path()), true));
  EXPECT_EQ(read(blank.path() / ".gitignore"),
            " \n" + std::string(kMemoryIgnoreHeader) + "\n" + rules);
}

// Two machines' homes sharing one bare remote; HOME holds the git identity.
struct TwoHomes {
  TempDir user;
  ScopedEnv home_env{"HOME", user.path().c_str()};
  fs::path remote = user.path() / "remote.git";
  core::HomeLayout a{user.path() / "a"};
  core::HomeLayout b{user.path() / "b"};
  TwoHomes() {
    write(user.path() / ".gitconfig", "[user]\n\tname = t\n\temail = t@e\n");
    EXPECT_EQ(sh("git init -q --bare -b main " + q(remote)), 0);
  }
};

TEST(GitMemorySync, ConnectPushAndAFirstPullOverAConflictingFile) {
  TwoHomes h;
  const auto refuse = [&](std::string_view url, const std::string& message) {
    auto r = connect_memory_remote(h.a, url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid configuration: " + message);
  };
  refuse(" \t ", "Remote URL cannot be empty");
  refuse(" --upload-pack=touch /tmp/x", "Remote URL cannot begin with '-'");
  EXPECT_FALSE(fs::exists(h.a.root()));
  EXPECT_EQ(push_memory_remote(h.a, std::nullopt).error().message(),
            "Invalid configuration: " + std::string(kNotInitializedMessage));

  auto first = connect_memory_remote(h.a, "https://me:secret@example.invalid/m.git");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->remote_url, "https://***@example.invalid/m.git");
  const std::string seed_ignore = read(h.a.root() / ".gitignore");
  EXPECT_TRUE(seed_ignore.ends_with("auth_token\nsnapshots/\nnetwork.json\n.zorv/isolated\n"));
  auto connected = connect_memory_remote(h.a, h.remote.string());
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->action, "init");
  EXPECT_EQ(connected->branch, "main");
  EXPECT_EQ(connected->output,
            "Initialized ~/.zorv/ Git remote 'origin' with machine-local exclusions");
  EXPECT_EQ(read(h.a.root() / ".gitignore"), seed_ignore);

  write(h.a.memory_dir() / "decisions.md", "# Decisions\n\nfrom a\n");
  write(h.a.root() / "shared.db", "db");
  write(h.a.root() / "auth_token", "secret");
  write(h.a.root() / "recipes" / "r.md", "machine-local");
  // The cross-process locks of memory files stay home, at any depth; a skill's own lock file
  // is content and travels.
  { std::lock_guard lock(core::home_file_lock(h.a.memory_dir() / "decisions.md")); }
  ASSERT_TRUE(fs::exists(h.a.memory_dir() / ".decisions.md.zorv-lock"));
  write(h.a.skills_dir() / "tool" / "deep" / ".notes.md.zorv-lock", "");
  write(h.a.skills_dir() / "tool" / "Cargo.lock", "# lock\n");
  auto pushed = push_memory_remote(h.a, std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(pushed->committed);
  EXPECT_EQ(pushed->remote_url, h.remote.string());
  auto again = push_memory_remote(h.a, "unused");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->committed);
  EXPECT_EQ(sh("git --git-dir=" + q(h.remote) +
               " log -1 --format=%s | grep -qx 'zorv: sync portable memory & skills'"),
            0);
  EXPECT_NE(sh("git --git-dir=" + q(h.remote) +
               " ls-tree -r main --name-only | grep -qE "
               "'auth_token|shared.db|recipes|zorv-lock'"),
            0);
  EXPECT_EQ(sh("git --git-dir=" + q(h.remote) +
               " ls-tree -r main --name-only | grep -qx skills/tool/Cargo.lock"),
            0);
  EXPECT_NE(sh("cd " + q(h.a.root()) + " && git ls-files | grep -q zorv-lock"), 0);

  ASSERT_TRUE(connect_memory_remote(h.b, h.remote.string()));
  write(h.b.memory_dir() / "decisions.md", "# Decisions\n\nwritten on b first\n");
  auto pulled = pull_memory_remote(h.b);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->action, "pull");
  EXPECT_EQ(read(h.b.memory_dir() / "decisions.md"), "# Decisions\n\nfrom a\n");
  std::vector<fs::path> kept;
  for (const auto& e : fs::recursive_directory_iterator(h.b.root() / "snapshots")) {
    if (e.is_regular_file()) kept.push_back(fs::relative(e.path(), h.b.root() / "snapshots"));
  }
  ASSERT_EQ(kept.size(), 1u);  // identical seeds are not copied
  EXPECT_TRUE(kept[0].string().starts_with("pre-pull-"));
  EXPECT_EQ(kept[0].filename(), "decisions.md");
  EXPECT_EQ(read(h.b.root() / "snapshots" / kept[0]), "# Decisions\n\nwritten on b first\n");
  auto warnings = mcp_log::read_mcp_logs(h.b, 10, "warn");
  ASSERT_TRUE(warnings);
  ASSERT_EQ(warnings->size(), 1u);
  EXPECT_NE(warnings->front().message.find("snapshots/pre-pull-"), std::string::npos);

  // Both sides move on: b fast-forwards, then a diverged history is refused.
  write(h.a.memory_dir() / "new.md", "n");
  ASSERT_TRUE(push_memory_remote(h.a, "second"));
  auto forward = pull_memory_remote(h.b);
  ASSERT_TRUE(forward) << forward.error().message();
  EXPECT_EQ(read(h.b.memory_dir() / "new.md"), "n");
  write(h.b.memory_dir() / "b.md", "b");
  ASSERT_TRUE(push_memory_remote(h.b, "from b"));
  write(h.a.memory_dir() / "a.md", "a");
  ASSERT_TRUE(sh("cd " + q(h.a.root()) + " && git add -A 01_MEMORY && git commit -qm local") == 0);
  auto diverged = pull_memory_remote(h.a);
  ASSERT_FALSE(diverged);
  EXPECT_TRUE(diverged.error().message().starts_with("Invalid configuration: git pull failed: "));

  // The optimiser on a repository with a remote: every step runs, a second run changes nothing.
  auto optimised = audit_or_optimize_git_memory(h.a, true);
  ASSERT_TRUE(optimised) << optimised.error().message();
  EXPECT_TRUE(optimised->git_initialized && optimised->remote_configured);
  EXPECT_TRUE(optimised->pruned_remote_refs && optimised->gc_ran);
  EXPECT_EQ(optimised->pruned_lfs, sh("git lfs version >/dev/null 2>&1") == 0);
  EXPECT_GT(optimised->git_dir_bytes, 0u);
  const std::string ignore = read(h.a.root() / ".gitignore");
  ASSERT_TRUE(audit_or_optimize_git_memory(h.a, true));
  EXPECT_EQ(read(h.a.root() / ".gitignore"), ignore);
}

TEST(GitMemorySync, AUserWithoutAGitIdentityPushesUnderTheProgramsAndKeepsTheirsOnceSet) {
  TempDir user;
  // No git configuration anywhere: the user's, the XDG one, the system's.
  ScopedEnv home_env{"HOME", user.path().c_str()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (user.path() / "xdg").c_str()};
  ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  const fs::path remote = user.path() / "remote.git";
  ASSERT_EQ(sh("git init -q --bare -b main " + q(remote)), 0);
  const core::HomeLayout home{user.path() / "home"};
  ASSERT_TRUE(connect_memory_remote(home, remote.string()));
  const auto last_author = [&] {
    const auto out = user.path() / "author.txt";
    EXPECT_EQ(
        sh("git --git-dir=" + q(remote) + " log -1 --format='%an <%ae>|%cn <%ce>' > " + q(out)), 0);
    return read(out);
  };

  write(home.memory_dir() / "decisions.md", "# Decisions\n\nno identity\n");
  auto pushed = push_memory_remote(home, std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(pushed->committed);
  EXPECT_EQ(last_author(), "Zorv <zorv@localhost>|Zorv <zorv@localhost>\n");

  write(user.path() / ".gitconfig", "[user]\n\tname = Dana\n\temail = dana@example.org\n");
  write(home.memory_dir() / "decisions.md", "# Decisions\n\nhers\n");
  pushed = push_memory_remote(home, "mine");
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(last_author(), "Dana <dana@example.org>|Dana <dana@example.org>\n");
}

TEST(GitMemorySync, DetachedHeadWorksOnMain) {
  TwoHomes h;
  ASSERT_TRUE(connect_memory_remote(h.a, h.remote.string()));
  ASSERT_TRUE(push_memory_remote(h.a, std::nullopt));
  ASSERT_EQ(sh("cd " + q(h.a.root()) + " && git checkout -q --detach"), 0);
  auto pushed = push_memory_remote(h.a, std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(pushed->branch, "main");
}

}  // namespace
}  // namespace zorv::git_memory
