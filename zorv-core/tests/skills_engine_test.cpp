#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "core/default_home.hpp"
#include "git_memory/managed_rules.hpp"
#include "platform/git.hpp"

#include "scoped_env.hpp"
#include "skills_engine/analytics.hpp"
#include "skills_engine/external_bridge.hpp"
#include "skills_engine/reducer.hpp"
#include "skills_engine/repo.hpp"
#include "skills_engine/skill_catalog.hpp"
#include "skills_engine/sync.hpp"
#include "skills_engine/synthesize.hpp"
#include "storage/db_router.hpp"
#include "storage/sqlite.hpp"
#include "storage_test_support.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::skills_engine {
namespace {

namespace fs = std::filesystem;
using storage::testing::read_int;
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

std::string skill_md(const std::string& name, const std::string& description, int body_lines) {
  std::string text = "---\nname: " + name + "\ndescription: " + description + "\n---\n";
  for (int i = 4; i < body_lines; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// A user home with `.zorv` in it; HOME points at it for the test's length.
struct Homes {
  TempDir user;
  ScopedEnv home_env{"HOME", user.path().c_str()};
  fs::path default_home = user.path() / ".zorv";
  fs::path gemini = user.path() / ".gemini" / "config";
};

TEST(SkillsEngine, LineCountAndSlugs) {
  EXPECT_EQ(count_skill_lines(""), 0u);
  EXPECT_EQ(count_skill_lines("a"), 1u);
  EXPECT_EQ(count_skill_lines("a\n"), 1u);
  EXPECT_EQ(count_skill_lines("a\r\nb"), 2u);
  EXPECT_EQ(count_skill_lines("a\rb"), 1u);
  EXPECT_EQ(external_skill_slug("\xC3\x9C"
                                "ber Tool"),
            "ber-tool");
  EXPECT_EQ(external_skill_slug("My Skill!"), "my-skill");
  EXPECT_EQ(external_skill_slug("!!!"), "");
  EXPECT_EQ(external_skill_slug(std::string(70, 'a')).size(), 63u);
  EXPECT_EQ(external_skill_slug("a__b--c"), "a__b--c");
}

TEST(SkillsEngine, DefaultHomeIgnoresTrailingSeparatorsAndDots) {
  Homes h;
  EXPECT_TRUE(core::is_default_home(core::HomeLayout(h.default_home)));
  EXPECT_TRUE(core::is_default_home(core::HomeLayout(h.default_home.string() + "/")));
  EXPECT_TRUE(core::is_default_home(core::HomeLayout(h.user.path() / "." / ".zorv")));
  EXPECT_FALSE(core::is_default_home(core::HomeLayout(h.user.path() / "other")));
  // Spelled through other parts, or named like it and elsewhere.
  EXPECT_TRUE(core::is_default_home(core::HomeLayout(h.user.path() / "x" / ".." / ".zorv")));
  EXPECT_TRUE(core::is_default_home(core::HomeLayout(h.default_home / "sub" / "..")));
  EXPECT_FALSE(core::is_default_home(core::HomeLayout(h.user.path() / ".zorvx")));
  EXPECT_FALSE(core::is_default_home(core::HomeLayout(h.user.path() / ".zorv" / "sub")));
}

TEST(SkillsEngine, SkillDescriptionRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"---\ndescription: \"Say 'hi'\"\n---", "Say 'hi"},
      {"description: '\"quoted\"'", "\"quoted\""},
      {"description:", ""},
      {"description: |", "|"},
      {"Description: big\nbody", "Description: big"},
      {"---\n# Title\n\n  first words  \n", "first words"},
      {"---\n---\n# only\n", "External Vovoreroder skill"},
      {std::string(300, 'x'), std::string(160, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(read_skill_description(c.text), c.want) << c.text;
  std::string late;
  for (int i = 0; i < 20; ++i) late += "# h\n";
  late += "description: late\n";
  EXPECT_EQ(read_skill_description("name: x\n" + late), "name: x");
}

TEST(SkillsEngine, RepositoryLinkAndDiscovery) {
  Homes h;
  const fs::path repo = h.user.path() / "repo";
  const fs::path bare = h.user.path() / "no-skills";
  fs::create_directories(bare);
  EXPECT_FALSE(skills_repo_path());
  write(repo / "skills" / "beta" / "SKILL.md", "description: b\n");
  write(repo / "skills" / "Alpha" / "SKILL.md", "description: a\n");
  write(repo / "skills" / "loose.md", "x");
  fs::create_directories(repo / "skills" / "dir-skill" / "SKILL.md");
  write(repo / "plugins" / "p1" / "skills" / "beta" / "SKILL.md", "description: pb\n");
  write(repo / "plugins" / "p1" / "gamma" / "SKILL.md", "description: too shallow\n");
  // An outside skill is read where it stands: a SKILL.md that is a link (to the user's files,
  // or to /proc, which never ends) is not a skill.
  write(h.user.path() / ".bashrc", "description: the shell\n");
  for (const auto& [dir, target] :
       {std::pair{repo / "skills" / "zorv", h.user.path() / ".bashrc"},
        std::pair{repo / "skills" / "proc", fs::path("/proc/self/pagemap")},
        std::pair{h.gemini / "skills" / "x", fs::path("/proc/self/pagemap")}}) {
    fs::create_directories(dir);
    fs::create_symlink(target, dir / "SKILL.md");
  }
  EXPECT_TRUE(discover_gemini_config_skills().empty());
  write(h.gemini / "skills_repo.json",
        "{\"repo_path\":\"" + bare.string() + "\",\"path\":7,\"root\":\"" + repo.string() + "\"}");
  ASSERT_EQ(skills_repo_path(), repo);
  const auto config = load_skills_repo_config();
  EXPECT_EQ(config.repo_path, bare.string());
  EXPECT_FALSE(config.remote_url);

  const auto found = discover_external_skills(repo);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "Alpha");
  EXPECT_EQ(found[1].kind, "custom-skill");
  EXPECT_EQ(found[2].kind, "plugin-skill");
  EXPECT_EQ(found[2].description, "pb");

  auto report = sync_external_skills(false);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->skills_indexed, 2u);
  EXPECT_EQ(report->plugins_indexed, 1u);
  EXPECT_EQ(report->sync_output_summary, "Indexed 2 custom skills + 1 plugin skills.");

  write(repo / "sync.sh",
        "for i in 1 2 3 4 5 6 7 8; do echo line$i; done\n[ \"$1\" = sync ] && exit 0\nexit 3\n");
  report = sync_external_skills(true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->sync_script_executed);
  EXPECT_EQ(report->sync_output_summary, "line4 | line5 | line6 | line7 | line8");
  write(repo / "sync.sh", "echo failing\nexit 1\n");
  report = sync_external_skills(true);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->sync_script_executed);
  EXPECT_EQ(report->sync_output_summary, "failing");

  fs::remove(repo / "sync.sh");
  ScopedEnv no_path("PATH", (h.user.path() / "empty-bin").c_str());
  report = sync_external_skills(true);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "Invalid configuration: Failed to run sync.ps1: no sync.sh and no pwsh");
}

TEST(SkillsEngine, NoRepositoryIsAReportNotAnError) {
  Homes h;
  auto report = sync_external_skills(true);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->found);
  EXPECT_EQ(report->sync_output_summary, kSkillsRepoNotFound);
}

TEST(SkillsEngine, SyncChecksHashesAndIndexesHomeSkills) {
  Homes h;
  TempDir home_dir;
  ScopedEnv zorv_home("ZORV_HOME", home_dir.path().c_str());
  const core::HomeLayout home(home_dir.path());
  const fs::path skills = home.skills_dir();
  write(skills / "long-ok" / "SKILL.md", skill_md("long-ok", "Fits the limit", 499));
  write(skills / "too-long" / "SKILL.md", skill_md("too-long", "One line over", 500));
  write(skills / "Bad" / "SKILL.md", skill_md("Bad", "Upper case", 6));
  // Outside skills exist, but this home is not the default one.
  write(h.gemini / "skills" / "web-search" / "SKILL.md", "description: ws\n");

  storage::DbRouter router{home};
  auto report = sync_skill_catalog(home, router, "codex");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->skills_synced, 1u);
  EXPECT_EQ(report->skills_skipped, 1u);
  EXPECT_EQ(report->warnings,
            std::vector<std::string>{"Skipped skill 'too-long': exceeds 500-line limit"});
  EXPECT_GT(report->chunks_indexed, 0u);

  auto agent = router.get_agent_store("codex");
  auto shared = router.get_shared_store();
  ASSERT_TRUE(agent && shared);
  const auto& a = *(*agent)->store;
  const auto& s = *(*shared)->store;
  EXPECT_EQ(read_int(a, "SELECT COUNT(*) FROM agent_skill_registry"), 1);
  EXPECT_EQ(read_int(a, "SELECT COUNT(*) FROM chunks WHERE kind='skill'"),
            static_cast<std::int64_t>(report->chunks_indexed));
  EXPECT_EQ(read_int(s, "SELECT COUNT(*) FROM chunks WHERE kind='skill'"),
            static_cast<std::int64_t>(report->chunks_indexed));
  EXPECT_EQ(read_int(a, "SELECT COUNT(*) FROM chunks_vec_meta"), 0);
  EXPECT_EQ(read_int(s, "SELECT COUNT(*) FROM chunks_vec_meta"), 0);
  EXPECT_EQ(read_int(a,
                     "SELECT COUNT(*) FROM graph_nodes WHERE id IN "
                     "('skill:long-ok','agent:codex')"),
            2);
  EXPECT_EQ(read_int(a,
                     "SELECT COUNT(*) FROM graph_edges WHERE id="
                     "'edge:agent:codex->skill:long-ok' AND rel_type='TRIGGERS_SKILL'"),
            1);

  const std::string inventory = read(report->inventory_path);
  EXPECT_EQ(
      inventory,
      "# codex Skills Inventory\n\n| Skill | Verified | Eval Score | URI |\n"
      "| :--- | :--- | :--- | :--- |\n| long-ok | false | - | `skill://long-ok/SKILL.md` |\n");
  EXPECT_EQ(inventory.find("Bad"), std::string::npos);

  // A kept hash keeps the verification; an edit resets it.
  storage::AgentSkillRegistryEntry row{"codex", "long-ok", "p", "", true, 0.875, "t"};
  auto rows = storage::list_skill_registry(a);
  ASSERT_TRUE(rows && rows->size() == 1);
  row.version_hash = (*rows)[0].version_hash;
  row.path = (*rows)[0].path;
  ASSERT_TRUE(storage::upsert_skill_registry(a, row));
  auto again = sync_skill_catalog(home, router, "codex");
  ASSERT_TRUE(again);
  EXPECT_NE(read(again->inventory_path).find("| long-ok | true | 0.88 |"), std::string::npos);
  write(skills / "long-ok" / "SKILL.md", skill_md("long-ok", "Edited", 10));
  again = sync_skill_catalog(home, router, "codex");
  ASSERT_TRUE(again);
  EXPECT_NE(read(again->inventory_path).find("| long-ok | false | - |"), std::string::npos);
}

TEST(SkillsEngine, EmptyPassWritesTheEmptyInventoryAndBadAgentTouchesNothing) {
  Homes h;
  TempDir home_dir;
  const core::HomeLayout home(home_dir.path());
  storage::DbRouter router{home};
  auto bad = sync_skill_catalog(home, router, "Agent-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::InvalidAgentId);
  EXPECT_FALSE(fs::exists(home.skills_dir()));

  auto report = sync_skill_catalog(home, router, "vovoreroder");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->skills_discovered, 0u);
  const std::string inventory = read(report->inventory_path);
  EXPECT_EQ(inventory, "# vovoreroder Skills Inventory\n\n_No synced skills yet._\n");
  EXPECT_EQ(inventory.size(), 56u);
}

TEST(SkillsEngine, DefaultHomeAlsoSyncsOutsideSkillsWithSlugsAndDeduplication) {
  Homes h;
  const core::HomeLayout home(h.default_home);
  write(home.skills_dir() / "pdf-tools" / "SKILL.md", skill_md("pdf-tools", "Home pdf", 6));
  write(h.gemini / "skills" / "PDF-Tools" / "SKILL.md", "description: hidden by home\n");
  write(h.gemini / "skills" / "My Skill!" / "SKILL.md", "description: mine\n");
  write(h.gemini / "skills" / "!!!" / "SKILL.md", "description: dropped\n");
  const fs::path repo = h.user.path() / "repo";
  write(repo / "skills" /
            "\xC3\x9C"
            "ber Tool" /
            "SKILL.md",
        "description: uber\n");
  write(repo / "skills" / "my-skill" / "SKILL.md", "description: loses to gemini\n");
  write(h.gemini / "skills_repo.json", "{\"repo_path\":\"" + repo.string() + "\"}");

  storage::DbRouter router{home};
  auto report = sync_skill_catalog(home, router, "vovoreroder");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->skills_discovered, 6u);
  EXPECT_EQ(report->skills_synced, 3u);
  EXPECT_EQ(report->skills_skipped, 0u);

  auto agent = router.get_agent_store("vovoreroder");
  ASSERT_TRUE(agent);
  auto rows = storage::list_skill_registry(*(*agent)->store);
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.skill_name);
  EXPECT_EQ(names, (std::vector<std::string>{"ber-tool", "my-skill", "pdf-tools"}));
  EXPECT_TRUE((*rows)[0].verified);
  EXPECT_EQ((*rows)[1].path, (h.gemini / "skills" / "My Skill!" / "SKILL.md").string());
  EXPECT_NE(read(report->inventory_path).find("| my-skill | true | - | `skill://my-skill` |"),
            std::string::npos);
  EXPECT_EQ(read_int(*(*agent)->store, "SELECT COUNT(*) FROM graph_nodes WHERE kind='agent'"), 1);
}

}  // namespace
}  // namespace zorv::skills_engine

namespace zorv::skills_engine {
namespace {

int sh(const std::string& command) {
  return std::system(command.c_str());
}

TEST(SkillsRepo, ConnectStatusOptimisePushAndPullAgainstALocalBareRemote) {
  Homes h;
  // git reaches only the identity of the user's own configuration.
  write(h.user.path() / ".gitconfig", "[user]\n\tname = t\n\temail = t@e\n");
  const fs::path remote = h.user.path() / "remote.git";
  const fs::path repo = h.user.path() / "skills-repo";
  ASSERT_EQ(sh("git init -q --bare -b main '" + remote.string() + "'"), 0);

  auto none = push_skills_repo(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Invalid configuration: No custom skills repo linked");
  EXPECT_EQ(connect_skills_repo("  \"\"  ", std::nullopt).error().message(),
            "Invalid configuration: Skills repo folder path cannot be empty");
  EXPECT_EQ(connect_skills_repo(repo.string(), " --upload-pack=x").error().message(),
            "Invalid configuration: Remote URL cannot begin with '-'");

  auto status = connect_skills_repo("\"" + repo.string() + "\"", " " + remote.string() + " ");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->found);
  EXPECT_TRUE(status->git_initialized);
  EXPECT_TRUE(status->remote_configured);
  EXPECT_EQ(status->remote_url, remote.string());
  EXPECT_FALSE(status->gitignore_valid);
  const auto link = nlohmann::json::parse(read(h.gemini / "skills_repo.json"));
  EXPECT_EQ(link["repo_path"], repo.string());
  const std::string first_link = link["last_synced"];

  // The repository counts only once it has a skills folder.
  write(repo / "skills" / "deploy" / "SKILL.md", "description: d\n");
  write(repo / ".gitignore", "build/");
  auto optimised = optimize_skills_repo(true);
  ASSERT_TRUE(optimised) << optimised.error().message();
  EXPECT_TRUE(optimised->applied && optimised->gitignore_valid && optimised->gc_ran);
  EXPECT_EQ(optimised->skills_count, 1u);
  EXPECT_EQ(read(repo / ".gitignore"),
            "build/\n*.db\n*.sqlite*\n*.tmp\n__pycache__/\n.venv/\nnode_modules/\n.DS_Store\n");
  const std::string attributes = read(repo / ".gitattributes");
  EXPECT_TRUE(attributes.starts_with("# Zorv Managed Skills Repo Git LFS Rules\n*.png filter"));
  ASSERT_TRUE(optimize_skills_repo(true));
  EXPECT_EQ(read(repo / ".gitattributes"), attributes);
  for (const auto& e : fs::directory_iterator(repo)) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  }

  auto pushed = push_skills_repo(std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(pushed->committed);
  EXPECT_EQ(pushed->branch, "main");
  EXPECT_EQ(sh("git --git-dir='" + remote.string() +
               "' log -1 --format=%s | grep -qx 'chore(skills): sync vovoreroder-custom-skills'"),
            0);
  auto clean = push_skills_repo("unused");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->committed);
  // A skill pack cloned in would reach the remote as an empty link: refused, nothing committed.
  const fs::path pack = repo / "skills" / "pack";
  ASSERT_EQ(sh("git init -q '" + pack.string() + "' && cd '" + pack.string() +
               "' && echo s > SKILL.md && git add . && git commit -qm pack"),
            0);
  auto nested = push_skills_repo(std::nullopt);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("skills/pack/ is a git repository of its own"),
            std::string::npos)
      << nested.error().message();
  EXPECT_NE(sh("git -C '" + repo.string() + "' ls-files --stage | grep -q ^160000"), 0);
  fs::remove_all(pack);

  // A second clone moves the remote ahead; the pull fast-forwards to it.
  const fs::path other = h.user.path() / "other";
  ASSERT_EQ(sh("git clone -q '" + remote.string() + "' '" + other.string() + "' && cd '" +
               other.string() + "' && echo x > skills/deploy/notes.md && git add -A && " +
               "git commit -qm more && git push -q origin main"),
            0);
  auto pulled = pull_skills_repo();
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->action, "pull");
  EXPECT_TRUE(fs::exists(repo / "skills" / "deploy" / "notes.md"));

  // A later link keeps the first link's time and never stores credentials.
  ASSERT_TRUE(connect_skills_repo(repo.string(), "https://me:secret@example.invalid/r.git"));
  const auto relinked = nlohmann::json::parse(read(h.gemini / "skills_repo.json"));
  EXPECT_EQ(relinked["last_synced"], first_link);
  EXPECT_EQ(relinked["remote_url"], "https://***@example.invalid/r.git");
  EXPECT_EQ(skills_repo_status().remote_url, "https://***@example.invalid/r.git");
}

TEST(SkillsRepo, APushWithoutAGitIdentityCommitsUnderTheProgramsOwn) {
  Homes h;
  // No git configuration of the user's anywhere.
  ScopedEnv xdg{"XDG_CONFIG_HOME", (h.user.path() / "xdg").c_str()};
  ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  const fs::path remote = h.user.path() / "remote.git";
  const fs::path repo = h.user.path() / "skills-repo";
  ASSERT_EQ(sh("git init -q --bare -b main '" + remote.string() + "'"), 0);
  ASSERT_TRUE(connect_skills_repo(repo.string(), remote.string()));
  write(repo / "skills" / "deploy" / "SKILL.md", "description: d\n");
  auto pushed = push_skills_repo(std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(pushed->committed);
  EXPECT_EQ(sh("git --git-dir='" + remote.string() +
               "' log -1 --format='%an <%ae>' | grep -qx 'Zorv <zorv@localhost>'"),
            0);
}

TEST(SkillsRepo, MaskingAndRuleFilesThatCannotBeRead) {
  EXPECT_EQ(platform::mask_url_userinfo("fatal: https://u:p@h/x and ssh://git@h:22/y, /plain@x"),
            "fatal: https://***@h/x and ssh://***@h:22/y, /plain@x");
  TempDir dir;
  fs::create_directories(dir.path() / ".gitignore");
  EXPECT_FALSE(
      git_memory::append_managed_rules(dir.path() / ".gitignore", {"*.db"}, kIgnoreHeader));
}

}  // namespace
}  // namespace zorv::skills_engine

namespace zorv::skills_engine {
namespace {

TEST(SkillSynthesis, WorkedExampleWritesTheSkillItsSnapshotCasesAndTelemetry) {
  Homes h;
  TempDir home_dir;
  const core::HomeLayout home(home_dir.path());
  storage::DbRouter router{home};
  auto made = synthesize_skill(home, router,
                               {"deploy-docs",
                                "  Publish the documentation site ",
                                {home_dir.path() / "missing-trace.txt"},
                                {"Build the site", "Upload to the bucket", "build THE site"},
                                "vovoreroder",
                                std::nullopt,
                                std::nullopt});
  ASSERT_TRUE(made) << made.error().message();
  const std::string want =
      "---\nname: deploy-docs\ndescription: Publish the documentation site\nversion: 1\n"
      "generated_by: zorv-trace2skill\n---\n\n# deploy-docs\n\n## Purpose\n"
      "Publish the documentation site\n\n## Triggers\n"
      "- Keywords: deploy-docs, publish, documentation, site, build, upload\n\n## Procedure\n"
      "1. Build the site\n2. Upload to the bucket\n\n## Verification\n"
      "- Confirm expected outputs and zero regressions before completion.\n";
  EXPECT_EQ(read(made->skill_md_path), want);
  EXPECT_EQ(read(made->snapshot_path), want);
  EXPECT_EQ(made->line_count, 21u);
  EXPECT_EQ(made->step_count, 2u);
  EXPECT_EQ(read(made->eval_cases_path),
            R"json({
  "cases": [
    {
      "id": "scenario-1-trigger-recall",
      "prompt": "Help me with deploy-docs (Publish the documentation site)",
      "should_trigger": true,
      "expected_terms": [
        "deploy-docs",
        "publish",
        "documentation"
      ],
      "forbidden_terms": []
    },
    {
      "id": "scenario-2-procedure-fidelity",
      "prompt": "Follow the procedure for deploy-docs",
      "should_trigger": true,
      "expected_terms": [
        "build",
        "site",
        "upload"
      ],
      "forbidden_terms": []
    },
    {
      "id": "scenario-3-negative-boundary",
      "prompt": "Bake sourdough bread at 450F with rosemary",
      "should_trigger": false,
      "expected_terms": [],
      "forbidden_terms": [
        "sourdough",
        "rosemary"
      ]
    }
  ]
})json");
  const auto telemetry = read(home.root() / "telemetry.jsonl");
  const auto event = nlohmann::json::parse(telemetry.substr(0, telemetry.find('\n')));
  EXPECT_EQ(event["event_type"], "skill_synthesize");
  EXPECT_EQ(event["status"], "synthesized");
  EXPECT_EQ(event["detail"].dump(),
            R"({"line_count":21,"skill_name":"deploy-docs","step_count":2})");
  // The catalog sync ran: the new skill is registered and listed in the inventory.
  auto agent = router.get_agent_store("vovoreroder");
  ASSERT_TRUE(agent);
  auto rows = storage::list_skill_registry(*(*agent)->store);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].skill_name, "deploy-docs");
}

TEST(SkillSynthesis, KeywordsFallbacksAndRefusals) {
  EXPECT_EQ(extract_skill_keywords("\xC3\x9C"
                                   "ber-Caf\xC3\xA9 na\xC3\xAFve test_case x-ray 1234"),
            (std::vector<std::string>{"\xC3\x9C"
                                      "ber-caf\xC3\xA9",
                                      "na\xC3\xAFve", "test_case", "x-ray", "1234"}));
  EXPECT_EQ(extract_skill_keywords("run the check then verify"), std::vector<std::string>{});

  Homes h;
  TempDir home_dir;
  const core::HomeLayout home(home_dir.path());
  storage::DbRouter router{home};
  const fs::path trace = home_dir.path() / "trace.txt";
  write(trace, "- * run\n-   build the site\n2. build\n");
  SkillSynthesisRequest request{"ops", "Tricky: \"quoted\" #1 here", {trace}, {}, "codex", {}, {}};
  auto made = synthesize_skill(home, router, request);
  ASSERT_TRUE(made) << made.error().message();
  const std::string text = read(made->skill_md_path);
  EXPECT_NE(text.find("1. build the site\n2. 2. build\n"), std::string::npos) << text;
  // The catalog reads the quoted front-matter value back as written.
  auto catalog = load_skill_catalog(home.skills_dir());
  ASSERT_TRUE(catalog);
  const auto listed = list_catalog_skills(**catalog);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].description, "Tricky: \"quoted\" #1 here");

  request.trace_paths.clear();
  request.name = "fallback";
  request.description = "Tidy";
  made = synthesize_skill(home, router, request);
  ASSERT_TRUE(made);
  EXPECT_NE(read(made->skill_md_path).find("- Keywords: fallback, tidy, execute, workflow\n"),
            std::string::npos);
  EXPECT_NE(read(made->skill_md_path).find("1. Execute workflow for fallback\n"),
            std::string::npos);

  request.description = " \t ";
  EXPECT_EQ(synthesize_skill(home, router, request).error().message(),
            "Invalid configuration: skill-synthesize requires a non-empty description");
  request.description = "ok";
  write(trace, "bad \xff bytes here\n");
  request.trace_paths = {trace};
  EXPECT_EQ(synthesize_skill(home, router, request).error().kind(), CoreError::Kind::Io);
}

}  // namespace
}  // namespace zorv::skills_engine

namespace zorv::skills_engine {
namespace {

void age(const fs::path& file, std::int64_t seconds) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

TEST(SkillAnalytics, StaleReportOrderAndUsageCounts) {
  Homes h;
  TempDir home_dir;
  const core::HomeLayout home(home_dir.path());
  const fs::path skills = home.skills_dir();
  for (const char* name : {"a", "b", "c", "d", "ZORV", "fresh"}) {
    write(skills / name / "SKILL.md", skill_md(name, "x", 5));
  }
  fs::create_directories(skills / "no-skill-md");
  fs::create_directories(skills / "md-is-folder" / "SKILL.md");
  write(skills / "loose.md", "x");
  for (const char* name : {"a", "b", "c", "d", "ZORV"})
    age(skills / name / "SKILL.md", 31 * 86'400);
  age(skills / "fresh" / "SKILL.md", 30 * 86'400 - 60);

  // No shared database yet: nothing is counted and nothing is created.
  ASSERT_TRUE(record_skill_usage(home, "c", 0));
  EXPECT_FALSE(fs::exists(home.shared_db_path()));
  {
    storage::DbRouter router{home};
    ASSERT_TRUE(router.get_shared_store());
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(record_skill_usage(home, "c", 0));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(record_skill_usage(home, "D", i == 0 ? 1 : 0));

  const auto report = skill_analytics_report(home, 30);
  std::vector<std::string> order;
  for (const auto& e : report.skills) order.push_back(e.skill_name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "c", "ZORV", "fresh"}));
  EXPECT_EQ(report.total_skills, 6u);
  EXPECT_EQ(report.stale_count, 2u);
  EXPECT_EQ(report.skills[2].trigger_count, 9);
  EXPECT_EQ(report.skills[2].accepted_count, 1);
  EXPECT_TRUE(report.skills[2].last_used_at.has_value());
  EXPECT_EQ(report.skills[0].age_days, 31);
  // A negative threshold becomes seven days, so the 29-day-old skill is stale too.
  EXPECT_EQ(skill_analytics_report(home, -3).stale_count, 3u);
  EXPECT_TRUE(skill_analytics_report_to_json(report).starts_with(
      R"({"total_skills":6,"stale_count":2,"skills":[{"skill_name":"a","path":")"));
}

TEST(SkillAnalytics, ArchiveMovesReplacesAndRefuses) {
  TempDir home_dir;
  const core::HomeLayout home(home_dir.path());
  const fs::path skills = home.skills_dir();
  const fs::path archive = home.root() / "skills_archive";
  fs::create_directories(skills);

  auto none = archive_unused_skill(home, "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(archive));

  auto escape = archive_unused_skill(home, "../x");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind(), CoreError::Kind::PathContainment);

  for (const char* self : {".", ""}) {
    auto refused = archive_unused_skill(home, self);
    ASSERT_TRUE(refused) << self;
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(fs::is_directory(skills));
  }

  write(skills / "old" / "SKILL.md", "new copy");
  write(archive / "old" / "SKILL.md", "older copy");
  write(archive / "old" / "extra.md", "gone with the older copy");
  auto moved = archive_unused_skill(home, "old");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(skills / "old"));
  EXPECT_EQ(read(archive / "old" / "SKILL.md"), "new copy");
  EXPECT_FALSE(fs::exists(archive / "old" / "extra.md"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(archive)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace zorv::skills_engine

namespace zorv::skills_engine {
namespace {

TEST(SkillReducer, TidiesSnapshotsAndReports) {
  TempDir home_dir;
  const core::HomeLayout home(home_dir.path());
  const fs::path skills = home.skills_dir();
  const std::string tidy = "---\nname: tidy\ndescription: Already tidy\n---\n\n# Tidy\n";
  write(skills / "tidy" / "SKILL.md", tidy);
  const std::string messy =
      "---\nname: messy\ndescription: Dupes\n---\n\n- Run tests\n2. run tests\r\n";
  write(skills / "messy" / "SKILL.md", messy);
  write(skills / ".hidden" / "SKILL.md", "untouched\r\n");
  fs::create_directories(skills / "empty-folder");
  storage::DbRouter router{home};
  auto report = reduce_skills(home, router, "vovoreroder");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->skills_scanned, 2u);
  EXPECT_EQ(report->skills_compressed, 1u);
  EXPECT_EQ(report->lines_saved, 1u);
  EXPECT_EQ(read(skills / "tidy" / "SKILL.md"), tidy);
  EXPECT_FALSE(fs::exists(skills / "tidy" / ".snapshots"));
  EXPECT_EQ(read(skills / "messy" / "SKILL.md"),
            "---\nname: messy\ndescription: Dupes\n---\n\n- Run tests\n");
  std::vector<fs::path> snaps;
  for (const auto& e : fs::directory_iterator(skills / "messy" / ".snapshots")) {
    snaps.push_back(e.path());
  }
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(snaps[0].filename().string().starts_with("pre-reduce-"));
  EXPECT_EQ(read(snaps[0]), messy);
  EXPECT_EQ(read(skills / ".hidden" / "SKILL.md"), "untouched\r\n");
  EXPECT_EQ(skill_reduce_report_to_json(*report),
            R"({"agent_id":"vovoreroder","skills_scanned":2,"skills_compressed":1,)"
            R"("lines_saved":1,"duplicate_chunks_removed":0,"expired_edges_pruned":0})");
  EXPECT_NE(read(home.root() / "telemetry.jsonl").find("\"consolidate\""), std::string::npos);
}

}  // namespace
}  // namespace zorv::skills_engine
