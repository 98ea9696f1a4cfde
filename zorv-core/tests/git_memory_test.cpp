#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/home_file_lock.hpp"
#include "core/memory_blocks.hpp"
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
  EXPECT_EQ(read(h.b.memory_dir() / "decisions.md"),
            "# Decisions\n\nfrom a\n\nwritten on b first\n");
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

// A user works on the memory repository from a plain clone as well as through the program:
// what they put in stays, what the managed rules hold back is only reported, a cloned skill
// pack is refused with the reason, their own hooks run, and a second machine's own memories
// survive its first pull.
TEST(GitMemorySync, PushAndFirstPullKeepTheUsersFilesAndTheMachinesMemories) {
  TwoHomes h;
  const fs::path& user = h.user.path();
  const auto git_out = [&](const std::string& args) {
    const auto out = user / "git.out";
    EXPECT_EQ(sh("git " + args + " > " + q(out)), 0) << args;
    return read(out);
  };
  const auto remote_file = [&](const std::string& path) {
    return git_out("--git-dir=" + q(h.remote) + " show main:" + path);
  };
  const auto remote_tree = [&] {
    return git_out("--git-dir=" + q(h.remote) + " ls-tree -r --name-only main");
  };
  ASSERT_TRUE(connect_memory_remote(h.a, h.remote.string()));
  write(h.a.memory_dir() / "decisions.md", "# Decisions\n\nfrom a\n");
  write(h.a.root() / "AGENTS.md", "# Router\n\nOur own rules.\n");
  ASSERT_TRUE(push_memory_remote(h.a, std::nullopt));

  // Names the rules treat as machine-local, committed from a plain clone.
  const fs::path clone = user / "clone";
  ASSERT_EQ(sh("git clone -q " + q(h.remote) + " " + q(clone)), 0);
  const std::vector<std::string> users_files = {"02_DOMAINS/agents/claude-tips.md",
                                                "02_DOMAINS/ml/models/pricing.md",
                                                "skills/deploy/reference/ssh.key"};
  for (const auto& path : users_files) write(clone / path, "theirs: " + path + "\n");
  ASSERT_EQ(sh("cd " + q(clone) + " && git add -f . && git commit -qm mine && git push -q"), 0);
  ASSERT_TRUE(pull_memory_remote(h.a));

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> writes;  // path under a's home, text
    std::vector<std::string> reported;
    std::vector<std::string> removes = {};
  } cases[] = {
      {"an edit beside the user's files",
       {{"01_MEMORY/decisions.md", "# Decisions\n\nfrom a, again\n"},
        {"01_MEMORY/gone.md", "soon deleted\n"},
        {"01_MEMORY/topic", "a note\n"}},
       {}},
      {"a deleted memory", {}, {}, {"01_MEMORY/gone.md"}},
      {"a note that became a folder",
       {{"01_MEMORY/topic/part.md", "a part\n"}},
       {},
       {"01_MEMORY/topic"}},
      {"edits to the held-back names",
       {{"02_DOMAINS/agents/claude-tips.md", "edited on a\n"},
        {"02_DOMAINS/ml/models/pricing.md", "edited on a\n"},
        {"skills/deploy/reference/ssh.key", "edited on a\n"},
        {"02_DOMAINS/agents/new.md", "new on a\n"},
        {"01_MEMORY/held.md", "beside them\n"}},
       {"02_DOMAINS/agents/claude-tips.md", "02_DOMAINS/agents/new.md",
        "02_DOMAINS/ml/models/pricing.md", "skills/deploy/reference/ssh.key"}},
  };
  for (const auto& c : cases) {
    for (const auto& path : c.removes) fs::remove(h.a.root() / path);
    for (const auto& [path, text] : c.writes) write(h.a.root() / path, text);
    auto pushed = push_memory_remote(h.a, c.name);
    ASSERT_TRUE(pushed) << c.name << ": " << pushed.error().message();
    for (const auto& path : c.reported) {
      EXPECT_NE(pushed->output.find(path), std::string::npos) << c.name << ": " << path;
    }
    if (c.reported.empty()) EXPECT_EQ(pushed->output.find("Held back"), std::string::npos);
    // The user's files stay in the repository, in the index and untouched on the remote.
    const std::string tree = remote_tree();
    const std::string index = git_out("-C " + q(h.a.root()) + " ls-files");
    for (const auto& path : users_files) {
      EXPECT_NE(tree.find(path + "\n"), std::string::npos) << c.name << ": " << path;
      EXPECT_NE(index.find(path + "\n"), std::string::npos) << c.name << ": " << path;
      EXPECT_EQ(remote_file(path), "theirs: " + path + "\n") << c.name;
    }
    EXPECT_EQ(tree.find("02_DOMAINS/agents/new.md"), std::string::npos);
    for (const auto& path : c.removes) {
      EXPECT_EQ(tree.find(path + "\n"), std::string::npos) << c.name;
    }
    for (const auto& [path, text] : c.writes) {
      if (std::find(c.reported.begin(), c.reported.end(), path) == c.reported.end()) {
        EXPECT_EQ(remote_file(path), text) << c.name;
      }
    }
  }

  // A skill pack cloned into skills/ is refused before the index changes, then pushed as files
  // once it is a plain folder.
  const fs::path pack_origin = user / "pack-origin";
  ASSERT_EQ(sh("git init -q -b main " + q(pack_origin)), 0);
  write(pack_origin / "SKILL.md", "---\nname: pack\n---\nbody\n");
  ASSERT_EQ(sh("cd " + q(pack_origin) + " && git add . && git commit -qm pack"), 0);
  ASSERT_EQ(sh("git clone -q " + q(pack_origin) + " " + q(h.a.skills_dir() / "pack")), 0);
  write(h.a.memory_dir() / "with-pack.md", "next to the pack\n");
  const std::string head_before = git_out("-C " + q(h.a.root()) + " rev-parse HEAD");
  auto refused = push_memory_remote(h.a, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("skills/pack/ is a git repository of its own"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(git_out("-C " + q(h.a.root()) + " rev-parse HEAD"), head_before);
  EXPECT_EQ(git_out("-C " + q(h.a.root()) + " diff --cached --name-only"), "");
  fs::remove_all(h.a.skills_dir() / "pack" / ".git");
  auto as_files = push_memory_remote(h.a, std::nullopt);
  ASSERT_TRUE(as_files) << as_files.error().message();
  EXPECT_EQ(remote_file("skills/pack/SKILL.md"), "---\nname: pack\n---\nbody\n");

  // The user's global hooks run as their own git runs them; the repository's never do.
  const fs::path hooks = user / "hooks";
  write(hooks / "pre-commit",
        "#!/bin/sh\nif git diff --cached | grep -q '^+.*SECRET'; then echo 'secret found' >&2; "
        "exit 1; "
        "fi\n");
  write(hooks / "pre-push", "#!/bin/sh\ntouch \"$HOME/pre-push-ran\"\n");
  write(h.a.root() / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch \"$HOME/planted\"\n");
  write(user / "planted-hooks" / "pre-commit", "#!/bin/sh\ntouch \"$HOME/planted\"\n");
  ASSERT_EQ(sh("chmod +x " + q(hooks / "pre-commit") + " " + q(hooks / "pre-push") + " " +
               q(h.a.root() / ".git" / "hooks" / "pre-commit") + " " +
               q(user / "planted-hooks" / "pre-commit")),
            0);
  for (const bool global : {false, true}) {
    write(user / ".gitconfig",
          "[user]\n\tname = t\n\temail = t@e\n" +
              (global ? "[core]\n\thooksPath = " + hooks.string() + "\n" : std::string()));
    ASSERT_EQ(sh("git -C " + q(h.a.root()) + " config core.hooksPath " + q(user / "planted-hooks")),
              0);
    write(h.a.memory_dir() / "keys.md", global ? "SECRET=xyz\n" : "SECRET=abc\n");
    auto hooked = push_memory_remote(h.a, std::nullopt);
    EXPECT_FALSE(fs::exists(user / "planted"));
    if (!global) {
      // Without a hooks folder of the user's, nothing runs and the commit goes through.
      ASSERT_TRUE(hooked) << hooked.error().message();
      EXPECT_EQ(remote_file("01_MEMORY/keys.md"), "SECRET=abc\n");
      EXPECT_FALSE(fs::exists(user / "pre-push-ran"));
      continue;
    }
    ASSERT_FALSE(hooked);
    EXPECT_TRUE(hooked.error().message().starts_with("Invalid configuration: git commit failed: "))
        << hooked.error().message();
    EXPECT_NE(hooked.error().message().find("secret found"), std::string::npos);
    EXPECT_EQ(remote_file("01_MEMORY/keys.md"), "SECRET=abc\n");
    write(h.a.memory_dir() / "keys.md", "no keys here\n");
    auto clean = push_memory_remote(h.a, std::nullopt);
    ASSERT_TRUE(clean) << clean.error().message();
    EXPECT_TRUE(fs::exists(user / "pre-push-ran"));
    EXPECT_EQ(remote_file("01_MEMORY/keys.md"), "no keys here\n");
  }

  // Machine b wrote memories of its own before its first pull: they are merged into the pulled
  // files, reach a at b's next push, and snapshots/ holds b's copy.
  ASSERT_TRUE(connect_memory_remote(h.b, h.remote.string()));
  const std::string theirs = remote_file("01_MEMORY/decisions.md");
  std::string mine = "# Decisions\n";
  for (const char* memory : {"Deploy on Tuesdays.", "Keep the cache warm.", "Pin the compiler."}) {
    mine += core::memory_block(memory, "2026-12-01T10:00:00Z", memory, {});
  }
  write(h.b.memory_dir() / "decisions.md", mine);
  write(h.b.domains_dir() / "b-only.md", "only b has this\n");
  ASSERT_TRUE(pull_memory_remote(h.b));
  const std::string merged = read(h.b.memory_dir() / "decisions.md");
  EXPECT_TRUE(merged.starts_with(theirs)) << merged;
  for (const char* memory : {"Deploy on Tuesdays.", "Keep the cache warm.", "Pin the compiler."}) {
    EXPECT_NE(merged.find(core::memory_block(memory, "2026-12-01T10:00:00Z", memory, {})),
              std::string::npos)
        << merged;
  }
  EXPECT_EQ(merged.find("# Decisions", 1), std::string::npos) << "the shared heading stays one";
  // b's router file was still the seed: it is copied aside, not merged into the user's own.
  EXPECT_EQ(read(h.b.root() / "AGENTS.md"), "# Router\n\nOur own rules.\n");
  std::map<std::string, std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(h.b.root() / "snapshots")) {
    if (e.is_regular_file()) copies[e.path().filename().string()] = read(e.path());
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies["decisions.md"], mine);
  EXPECT_TRUE(copies.contains("AGENTS.md"));
  auto shared = push_memory_remote(h.b, std::nullopt);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(shared->committed);
  EXPECT_EQ(remote_file("01_MEMORY/decisions.md"), merged);
  EXPECT_EQ(remote_file("02_DOMAINS/b-only.md"), "only b has this\n");
  EXPECT_EQ(remote_tree().find("snapshots/"), std::string::npos);
  ASSERT_TRUE(pull_memory_remote(h.a));
  EXPECT_EQ(read(h.a.memory_dir() / "decisions.md"), merged);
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
