#include "core/home_layout.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/home_dir.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

std::string slurp(const fs::path& p) {
  auto text = util::read_file(p);
  EXPECT_TRUE(text.has_value()) << p;
  return text.value_or("");
}

// Every entry under `root`, relative, with a trailing "/" on directories.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

std::set<std::string> expected_tree() {
  std::set<std::string> t = {
      "00_CORE/",
      "00_CORE/identity.md",
      "00_CORE/principles.md",
      "01_MEMORY/",
      "01_MEMORY/agents/",
      "01_MEMORY/decisions.md",
      "01_MEMORY/reflexes.md",
      "01_MEMORY/bridges.md",
      "01_MEMORY/staging_review.md",
      "02_DOMAINS/",
      "02_DOMAINS/engineering/",
      "02_DOMAINS/research/",
      "02_DOMAINS/projects/",
      "02_DOMAINS/personal/",
      "skills/",
      "workflows/",
      "recipes/",
      "agents/",
      "models/",
      "models/embed/",
      "models/rerank/",
      "models/llm/",
      "certs/",
      "snapshots/",
      ".gitignore",
      "AGENTS.md",
  };
  for (auto id : core::kPreparedAgentIds) {
    const std::string dir = "01_MEMORY/agents/" + std::string(id);
    t.insert(dir + "/");
    t.insert(dir + "/mcp_inventory.md");
    t.insert(dir + "/skills_inventory.md");
  }
  return t;
}

constexpr std::string_view kGitignore =
    "# Zorv local runtime data (never commit databases, models, certs, or secrets)\n*.db\n"
    "*.db-wal\n*.db-shm\nmodels/\ncerts/\n*.jsonl\nmachine_profile.json\nauth_token\n";

TEST(HomeLayout, FreshHomeGetsExactlyTheSeedTree) {
  TempDir tmp;
  const core::HomeLayout layout(tmp.path() / "nested" / "home");
  ASSERT_TRUE(core::init_home_layout(layout).has_value());

  EXPECT_EQ(tree(layout.root()), expected_tree());

  struct stat st {};
  ASSERT_EQ(::stat(layout.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(slurp(layout.root() / ".gitignore"), kGitignore);
  const std::string agents_md = slurp(layout.agents_md_path());
  std::vector<std::string> lines;
  std::istringstream in(agents_md);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_TRUE(agents_md.ends_with('\n'));
  EXPECT_EQ(lines[0], "# Zorv Global Memory Router");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2],
            "Immutable 1-level router. Read `00_CORE/` for identity and principles, "
            "`01_MEMORY/` for durable decisions/reflexes/bridges, `02_DOMAINS/` for domain "
            "knowledge, and `skills/` for reusable workflows.");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "## 6 Lean MCP Tools");
  EXPECT_EQ(lines[5], "- `ctx_retrieve`: Federated context recall & Turn-1 continuity.");
  EXPECT_EQ(lines[6],
            "- `truth_lookup`: Pinned docs verification (`STATUS: UNVERIFIED` when "
            "uncorroborated).");
  EXPECT_TRUE(lines[7].starts_with("- `mcp_batch`: ")) << lines[7];
  EXPECT_EQ(lines[8], "- `loop_checkpoint`: Branch routing, baselines & 3-strike atomic rollback.");
  EXPECT_EQ(lines[9],
            "- `guardrail_verify`: Zero-regression, scope-lock & argv-only allowlist checks.");
  EXPECT_EQ(lines[10], "- `memory_commit`: Evidence-gated 5-tier writes & Smart Auto-Suggest.");

  EXPECT_EQ(slurp(layout.core_dir() / "principles.md"),
            "# Zorv Core Principles\n\n"
            "1. Zero-regression and branch-safe execution.\n"
            "2. Strict NDA isolation when `.zorv/isolated` is present.\n"
            "3. Grounded truth verification before citing external documentation.\n"
            "4. KV-cache stability with immutable routers and budgeted context briefs.\n");
  EXPECT_TRUE(slurp(layout.core_dir() / "identity.md").starts_with("# Zorv Core Identity\n\n"));

  const std::map<std::string, std::string> memory = {
      {"decisions.md", "# Decisions\n\n"},
      {"reflexes.md", "# Reflexes\n\n"},
      {"bridges.md", "# Bridges\n\n"},
      {"staging_review.md", "# Staging Review\n\n"},
  };
  for (const auto& [name, text] : memory) EXPECT_EQ(slurp(layout.memory_dir() / name), text);

  EXPECT_EQ(slurp(*layout.agent_mcp_inventory_path("claude-code")),
            "# claude-code MCP Inventory\n\n_No discovered MCP servers yet._\n");
  EXPECT_EQ(slurp(*layout.agent_skills_inventory_path("grok")),
            "# grok Skills Inventory\n\n_No synced skills yet._\n");
}

TEST(HomeLayout, SecondRunWritesNothing) {
  TempDir tmp;
  const core::HomeLayout layout(tmp.path() / "home");
  ASSERT_TRUE(core::init_home_layout(layout).has_value());

  // Back-date every file, so any rewrite shows as a new modification time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  std::map<fs::path, fs::file_time_type> before;
  for (const auto& e : fs::recursive_directory_iterator(layout.root())) {
    if (!e.is_regular_file()) continue;
    fs::last_write_time(e.path(), old_time);
    before[e.path()] = old_time;
  }
  ASSERT_TRUE(core::init_home_layout(layout).has_value());
  for (const auto& [path, time] : before) EXPECT_EQ(fs::last_write_time(path), time) << path;
  EXPECT_EQ(tree(layout.root()), expected_tree());
}

TEST(HomeLayout, ExistingEntriesAreLeftAsTheyAre) {
  TempDir tmp;
  const core::HomeLayout layout(tmp.path() / "home");
  fs::create_directories(layout.memory_dir() / "decisions.md");
  ASSERT_EQ(::chmod(layout.root().c_str(), 0755), 0);
  ASSERT_TRUE(util::write_file_in_place(layout.agents_md_path(), "my own router\n"));
  ASSERT_TRUE(util::write_file_in_place(layout.root() / ".gitignore", "*.tmp"));

  ASSERT_TRUE(core::init_home_layout(layout).has_value());

  EXPECT_EQ(slurp(layout.agents_md_path()), "my own router\n");
  EXPECT_EQ(slurp(layout.root() / ".gitignore"), "*.tmp");
  EXPECT_TRUE(fs::is_directory(layout.memory_dir() / "decisions.md"));
  EXPECT_EQ(slurp(layout.memory_dir() / "reflexes.md"), "# Reflexes\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(layout.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(HomeLayout, WriteIfMissingKeepsADanglingLinkAndItsTarget) {
  TempDir tmp;
  const fs::path link = tmp.path() / "seed.md";
  fs::create_symlink(tmp.path() / "target.md", link);
  ASSERT_TRUE(core::write_if_missing(link, "text").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(tmp.path() / "target.md"));
}

TEST(HomeLayout, CreationFailureIsAnIoError) {
  TempDir tmp;
  ASSERT_TRUE(util::write_file_in_place(tmp.path() / "file", "x"));
  const auto result = core::init_home_layout(core::HomeLayout(tmp.path() / "file" / "home"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
}

TEST(HomeLayout, ResolveHonoursExplicitPathThenZorvHomeThenUserHome) {
  TempDir tmp;
  const ScopedEnv home("HOME", tmp.path().c_str());
  {
    const ScopedEnv zorv_home("ZORV_HOME", "/elsewhere");
    auto explicit_layout = core::resolve_home_dir(fs::path("relative/home"));
    ASSERT_TRUE(explicit_layout.has_value());
    EXPECT_EQ(explicit_layout->root(), fs::current_path() / "relative/home");
  }
  // Entries name the home for agents started anywhere: it is always absolute, `~` is the
  // user's home, another user's `~name` is refused.
  {
    struct Given {
      const char* text;
      fs::path expected;  // empty: refused
    };
    const Given given[] = {
        {"./zh", fs::current_path() / "zh"},
        {"a/./b/", fs::current_path() / "a/b"},
        {"~", tmp.path()},
        {"~/zt", tmp.path() / "zt"},
        {"/abs/./x", "/abs/x"},
        {"../up", fs::current_path() / "../up"},
        {"~nobody/zt", {}},
    };
    for (const auto& g : given) {
      auto layout = core::resolve_home_dir(fs::path(g.text));
      if (g.expected.empty()) {
        ASSERT_FALSE(layout) << g.text;
        EXPECT_NE(layout.error().message().find("another user's folder"), std::string::npos);
        continue;
      }
      ASSERT_TRUE(layout) << g.text;
      EXPECT_EQ(layout->root(), g.expected) << g.text;
      const ScopedEnv zorv_home("ZORV_HOME", g.text);
      auto from_env = core::resolve_home_dir();
      ASSERT_TRUE(from_env) << g.text;
      EXPECT_EQ(from_env->root(), g.expected) << g.text;
    }
  }

  struct Case {
    const char* zorv_home;  // nullptr: unset
    fs::path expected;
  };
  const Case cases[] = {
      {nullptr, tmp.path() / ".zorv"},      {"", tmp.path() / ".zorv"},
      {" \t\n ", tmp.path() / ".zorv"},     {"\xe3\x80\x80", tmp.path() / ".zorv"},  // U+3000 only
      {"/data/\xff", tmp.path() / ".zorv"},  // not valid UTF-8
      {"/data/zorv", "/data/zorv"},         {"  /data/zorv ", fs::current_path() / "  /data/zorv "},
  };
  for (const auto& c : cases) {
    const ScopedEnv zorv_home("ZORV_HOME", c.zorv_home);
    auto layout = core::resolve_home_dir();
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->root(), c.expected) << (c.zorv_home ? c.zorv_home : "(unset)");
  }
}

TEST(HomeLayout, UserHomeFallsBackToThePasswordEntry) {
  {
    const ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(platform::user_home_dir(), fs::path("/some/home"));
  }
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    GTEST_SKIP() << "no password entry for this user";
  }
  const ScopedEnv home("HOME", "");
  EXPECT_EQ(platform::user_home_dir(), fs::path(pw->pw_dir));
}

TEST(HomeLayout, ALeadingTildeIsTheUsersHome) {
  const ScopedEnv home("HOME", "/some/home");
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/some/home"},      {" ~/a/b \t", "/some/home/a/b"},
      {"~//a", "/some/home/a"}, {"~/", "/some/home"},
      {"~user/x", "~user/x"},   {"a/~/b", "a/~/b"},
      {"/abs/~", "/abs/~"},     {"", ""},
  };
  for (const auto& [typed, meant] : cases) {
    EXPECT_EQ(platform::expand_home_prefix(typed), meant) << typed;
  }
}

TEST(HomeLayout, AgentAccessorsCheckTheIdFirst) {
  TempDir tmp;
  const core::HomeLayout layout(tmp.path() / "home");
  EXPECT_EQ(layout.agent_db_path("codex"), layout.root() / "agents" / "codex.db");
  EXPECT_EQ(layout.agent_mcp_inventory_path("codex"),
            layout.root() / "01_MEMORY" / "agents" / "codex" / "mcp_inventory.md");
  EXPECT_EQ(layout.agent_skills_inventory_path("codex"),
            layout.root() / "01_MEMORY" / "agents" / "codex" / "skills_inventory.md");

  for (const char* bad : {"a/b", "Codex", "../x", ""}) {
    for (const auto& result : {layout.agent_db_path(bad), layout.agent_mcp_inventory_path(bad),
                               layout.agent_skills_inventory_path(bad)}) {
      ASSERT_FALSE(result.has_value()) << bad;
      EXPECT_EQ(result.error(), CoreError::invalid_agent_id(bad));
    }
  }
  EXPECT_FALSE(fs::exists(layout.root()));
}

}  // namespace
}  // namespace zorv
