/*
 * Checks how a multi-MCP plan is built from the agents' config files, a goal, declared servers and
 * skills. Each test makes a Profile, writes config files below its temporary HOME where needed,
 * and then asks for discovery, a full plan or the stages alone. Discovery yields a sorted server
 * list, the goal's words choose among those servers, and the result becomes stages, a batch graph,
 * warnings and a summary. HOME is process-wide state, so a Profile has to stay alive through the
 * calls that depend on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp_servers/mcp_combiner.hpp"
#include "retrieval/retrieval_services.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::mcp_servers {
namespace {

// A user profile in a temporary folder, with the program's home at its default place.
struct Profile {
  // Declared first because the two members below are built from its path, and members are
  // initialised in declaration order.
  testing::TempDir dir;
  testing::ScopedEnv home_env{"HOME", dir.path().c_str()};
  // Sits directly under HOME. For a home elsewhere the agents' files are not read, and the tests
  // below would then see just the built-in server.
  core::HomeLayout home{dir.path() / ".zorv"};

  // `relative` is taken from HOME, with parent folders made as needed. A failed ASSERT leaves this
  // function alone, so the calling test goes on to its next line.
  void write(const std::string& relative, const std::string& text) const {
    const auto path = dir.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(util::write_file_atomic(path, text));
  }
};

// Skills service with fixed answers: the list given comes back whatever path is asked for, the
// Gemini source is empty, and usage is not recorded.
class FixedSkills final : public SkillsService {
 public:
  explicit FixedSkills(std::vector<ExternalSkillEntry> list) : list_(std::move(list)) {}
  bool is_default_home(const core::HomeLayout&) override { return true; }
  std::vector<ExternalSkillEntry> discover_gemini_config_skills() override { return {}; }
  std::optional<std::filesystem::path> skills_repo_path() override { return "/repo"; }
  std::vector<ExternalSkillEntry> discover_external_skills(const std::filesystem::path&) override {
    return list_;
  }
  void record_skill_usage(const core::HomeLayout&, std::string_view, std::int64_t) override {}

 private:
  std::vector<ExternalSkillEntry> list_;
};

// Puts each stage on one line, as in `0 parallel zorv.ctx_retrieve`. The reason is left out, so
// comparisons of these lines do not cover it.
std::vector<std::string> stage_lines(const McpChainPlan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.stages) {
    out.push_back(std::to_string(s.stage) + " " + s.mode + " " + s.server + "." + s.suggested_tool);
  }
  return out;
}

TEST(McpChainPlan, EmptyGoalOnAFreshProfile) {
  Profile p;
  const auto plan = build_mcp_chain_plan(p.home, "", true, {}, nullptr);
  EXPECT_EQ(plan.goal, "");
  ASSERT_EQ(plan.discovered_servers.size(), 1u);
  EXPECT_EQ(plan.discovered_servers[0],
            (DiscoveredMcpServer{"zorv", "built-in", "stdio+https", false, true, std::nullopt,
                                 std::nullopt}));
  // Stage 1 is missing because nothing filled it: the numbers mark a phase and need not follow on
  // from each other.
  EXPECT_EQ(stage_lines(plan), (std::vector<std::string>{"0 parallel zorv.ctx_retrieve",
                                                         "2 sequential zorv.guardrail_verify",
                                                         "2 sequential zorv.memory_commit"}));
  // Step ids count entries, not stage numbers: step_1 and step_2 both belong to stage 2. Both
  // depend on step_0 and not on each other.
  EXPECT_EQ(
      plan.recommended_batch_dag.dump(),
      R"({"action":"dag","nodes":[)"
      R"({"args":{"query":""},"depends_on":[],"id":"step_0","server":"zorv","tool":"ctx_retrieve"},)"
      R"({"args":{},"depends_on":["step_0"],"id":"step_1","server":"zorv","tool":"guardrail_verify"},)"
      R"({"args":{},"depends_on":["step_0"],"id":"step_2","server":"zorv","tool":"memory_commit"}]})");
  EXPECT_TRUE(plan.warnings.empty());
  EXPECT_TRUE(plan.matched_skills.empty());
  EXPECT_EQ(plan.summary_markdown,
            "### Pre-Action Multi-MCP Plan (1 servers available, 3 stages)\n"
            "- **Stage 0 [parallel]** `zorv.ctx_retrieve` \u2014 Recall project-scoped context, "
            "avoid_repeating lessons, and token-safe brief first.\n"
            "- **Stage 2 [sequential]** `zorv.guardrail_verify` \u2014 Enforce zero-regression "
            "verification before committing results.\n"
            "- **Stage 2 [sequential]** `zorv.memory_commit` \u2014 Persist verified fix, upgrade "
            "rules, and evolve memory.\n");
}

TEST(McpChainPlan, DiscoveryOfTheAgentsFiles) {
  Profile p;
  p.write(
      ".gemini/config/mcp_config.json",
      R"({"mcpServers":{"zorv":{"command":"/missing/zorv"},"Graphify":{"command":"graphify"}}})");
  p.write(".claude.json", R"({"mcpServers":{"shared":{"command":"a"},"off":{"disabled":true,
          "command":"/missing/x"},"web":{"serverUrl":"https://x"}}})");
  p.write(".cursor/mcp.json", R"({"mcpServers":{"shared":{"httpUrl":"https://y"},
          "stitch":{"url":"https://s"},"STITCH":{"headers":{"X-Goog-Api-Key":"  "}}}})");
  // An array where an object is expected adds no server and does not spoil the other files.
  p.write(".roo/mcp.json", R"({"mcpServers":["not", "an", "object"]})");

  const auto checked = discover_mcp_servers(p.home, true);
  std::vector<std::string> names;
  for (const auto& s : checked)
    names.push_back(s.name + "/" + s.source_harness + "/" + s.transport);
  // Names sort by byte, so capitals come first, and `stitch` and `STITCH` remain two servers.
  // `shared` is in two files and the cursor entry wins. The configured `zorv` takes the place of
  // the built-in one, which shows in its source.
  EXPECT_EQ(names, (std::vector<std::string>{"Graphify/vovoreroder/stdio", "STITCH/cursor/stdio",
                                             "off/claude-code/stdio", "shared/cursor/http",
                                             "stitch/cursor/http", "web/claude-code/http",
                                             "zorv/vovoreroder/stdio"}));
  // An absent name yields a default-constructed entry rather than a failure.
  const auto by_name = [&](std::string_view n) {
    for (const auto& s : checked) {
      if (s.name == n) return s;
    }
    return DiscoveredMcpServer{};
  };
  // A command given as a path is reported when nothing is there; the bare name `graphify` passes
  // as healthy.
  EXPECT_EQ(by_name("zorv").issue, "Binary not found at '/missing/zorv'");
  EXPECT_EQ(by_name("zorv").fallback_hint, "Run `zorv wire-harnesses` to repair executable path.");
  EXPECT_TRUE(by_name("Graphify").healthy);
  // Being disabled makes a server unhealthy without an issue, even though its command path is
  // missing too.
  EXPECT_FALSE(by_name("off").healthy);
  EXPECT_FALSE(by_name("off").issue);
  // The header is present but blank, which counts as missing.
  EXPECT_EQ(by_name("STITCH").issue, "Missing X-Goog-Api-Key header");
  EXPECT_EQ(by_name("STITCH").fallback_hint,
            "Use `/browser` subagent at https://stitch.withgoogle.com/ or add API key.");
  // The legacy-key check comes last and replaces the missing key.
  EXPECT_EQ(by_name("stitch").issue, "Legacy `url`/`httpUrl` key used instead of `serverUrl`");
  EXPECT_EQ(by_name("shared").issue, "Legacy `url`/`httpUrl` key used instead of `serverUrl`");
  EXPECT_TRUE(by_name("web").healthy);

  // Without the health check, health just mirrors the disabled flag, so /missing/zorv draws no
  // issue.
  for (const auto& s : discover_mcp_servers(p.home, false)) {
    EXPECT_EQ(s.healthy, !s.disabled) << s.name;
    EXPECT_FALSE(s.issue) << s.name;
  }
  // Another home never reads the agents' files.
  const auto other = discover_mcp_servers(core::HomeLayout(p.dir.path() / "elsewhere"), true);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].source_harness, "built-in");
}

TEST(McpChainPlan, StagesFromGoalsAndServers) {
  Profile p;
  // Stitch has no key header, so with the health check on it gives a warning and loses its stage
  // to the browser fallback. Graphify is disabled and still expected to fill its stage, under its
  // lower-case name.
  p.write(".cursor/mcp.json", R"({"mcpServers":{"Graphify":{"disabled":true},"stitch":{},
          "chrome-devtools":{},"cloudflare":{},"blender":{},"comfyui":{},"obsidian":{}}})");
  struct Case {
    std::string goal;
    bool health;
    std::vector<std::string> stage1_and_extra;  // stages other than zorv's three
    std::size_t warnings;
  };
  // Case is ignored, but words joined by a hyphen do not match: `UI layout` brings in stitch and
  // chrome_devtools, `the ui-layout` nothing, and `fix the ui-layout` graphify through `fix`. The
  // cases that check health expect 1 warning, the others 0.
  const std::vector<Case> cases = {
      {"Refactor the parser", true, {"0 parallel graphify.query_graph"}, 1},
      {"explain this codebase", false, {"0 parallel graphify.query_graph"}, 0},
      {"explain the mycodebases", false, {"0 parallel graphify.query_graph"}, 0},
      {"fix the ui-layout", false, {"0 parallel graphify.query_graph"}, 0},
      {"the ui-layout", false, {}, 0},
      {"UI layout",
       false,
       {"0 parallel graphify.query_graph", "1 sequential stitch.generate_screen_from_text",
        "1 parallel chrome_devtools.take_snapshot"},
       0},
      {"design the landing screen",
       true,
       {"1 fallback browser_subagent.invoke_subagent(browser)",
        "1 parallel chrome_devtools.take_snapshot"},
       1},
      {"audit the site",
       false,
       {"0 parallel graphify.query_graph", "1 parallel chrome_devtools.take_snapshot"},
       0},
      {"plan notes, deploy workers, render a 3d mesh image",
       false,
       {"0 parallel obsidian.search_notes", "1 sequential cloudflare.worker_list",
        "1 sequential blender.get_scene_info", "1 sequential comfyui.server_info"},
       0},
  };
  for (const auto& c : cases) {
    const auto plan = build_mcp_chain_plan(p.home, c.goal, c.health, {}, nullptr);
    auto lines = stage_lines(plan);
    // With fewer than three lines the iterators below would cross; exactly three leave `middle`
    // empty.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "0 parallel zorv.ctx_retrieve");
    EXPECT_EQ(lines[lines.size() - 2], "2 sequential zorv.guardrail_verify");
    std::vector<std::string> middle(lines.begin() + 1, lines.end() - 2);
    EXPECT_EQ(middle, c.stage1_and_extra) << c.goal;
    EXPECT_EQ(plan.warnings.size(), c.warnings) << c.goal;
  }
  const auto fallback =
      build_mcp_chain_plan(p.home, "design the landing screen", true, {}, nullptr);
  EXPECT_EQ(
      fallback.warnings,
      (std::vector<std::string>{"stitch: Missing X-Goog-Api-Key header (Use `/browser` subagent at "
                                "https://stitch.withgoogle.com/ or add API key.)"}));
  // Index 1 comes right after ctx_retrieve, as this goal brings no graphify stage.
  EXPECT_EQ(fallback.stages[1].reason,
            "Stitch MCP unauthenticated -> automatically use `/browser` subagent on "
            "stitch.withgoogle.com.");
  EXPECT_NE(fallback.summary_markdown.find("- **Warnings / Fallbacks:** stitch: Missing"),
            std::string::npos);
  // Node 1 is the stage 1 fallback, which waits for the retrieval step.
  EXPECT_EQ(fallback.recommended_batch_dag["nodes"][1]["depends_on"], Json::array({"step_0"}));
}

TEST(McpChainPlan, ExtraServersAndSkills) {
  Profile p;
  // Extra names are trimmed, compared without case, and dropped when empty or already known: of
  // these four just `resend` is added.
  const auto plan = build_mcp_chain_plan(p.home, "send the newsletter", true,
                                         {" resend ", "RESEND", "", "zorv"}, nullptr);
  ASSERT_EQ(plan.discovered_servers.size(), 2u);
  EXPECT_EQ(plan.discovered_servers[1], (DiscoveredMcpServer{"resend", "declared", "mcp", false,
                                                             true, std::nullopt, std::nullopt}));
  EXPECT_EQ(stage_lines(plan)[1], "1 sequential resend.list-domains");
  // The heading says 3 stages, the same as on the fresh profile, although the list has gained the
  // resend entry; the figure does not count entries.
  EXPECT_TRUE(plan.summary_markdown.starts_with(
      "### Pre-Action Multi-MCP Plan (2 servers available, 3 stages)\n"));

  std::vector<ExternalSkillEntry> skills;
  for (int i = 0; i < 7; ++i) {
    skills.push_back({"Parser-" + std::to_string(i), "", "", "custom-skill"});
  }
  // Both inserts go to the front, so the service lists unrelated, other, then Parser-0 to
  // Parser-6.
  skills.insert(skills.begin(),
                ExternalSkillEntry{"other", "Fixes the PARSER", "", "custom-skill"});
  skills.insert(skills.begin(), ExternalSkillEntry{"unrelated", "nothing", "", "custom-skill"});
  FixedSkills service(skills);
  const auto with_skills = build_mcp_chain_plan(p.home, "fix the parser", false, {}, &service);
  // `other` matches through its description, in a different case, and the Parser skills through
  // their names. That makes 8 matches in the service's order, of which the first 6 are kept:
  // Parser-5 and Parser-6 fall away.
  EXPECT_EQ(with_skills.matched_skills,
            (std::vector<std::string>{"other", "Parser-0", "Parser-1", "Parser-2", "Parser-3",
                                      "Parser-4"}));
  EXPECT_NE(with_skills.summary_markdown.find(
                "- **Matched Custom Skills:** other, Parser-0, Parser-1, Parser-2, Parser-3, "
                "Parser-4\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zorv::mcp_servers

namespace zorv::mcp_servers {
namespace {

// Retrieval's planner is this one with the health check off: a fresh profile plans zorv's
// three stages, which its chain lines leave out; a configured server shows.
TEST(McpChainPlan, RetrievalsPlanner) {
  Profile p;
  const auto services = retrieval::default_retrieval_services(nullptr, nullptr);
  auto fresh = services.chain_planner->build_mcp_chain_plan(p.home, "fix the login bug");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 3u);
  EXPECT_TRUE(retrieval::format_recommended_mcp_chain(*fresh).empty());
  // Neither server would pass a health check: graphify's command does not exist and stitch has no
  // key. Both still get their normal stage below, which shows that the check is off.
  p.write(".claude.json",
          R"({"mcpServers":{"graphify":{"command":"/missing/graphify"},"stitch":{}}})");
  auto configured = services.chain_planner->build_mcp_chain_plan(p.home, "fix the login UI");
  ASSERT_TRUE(configured);
  EXPECT_EQ(retrieval::format_recommended_mcp_chain(*configured),
            (std::vector<std::string>{"Stage 0 [parallel]: graphify.query_graph",
                                      "Stage 1 [sequential]: stitch.generate_screen_from_text"}));
}

}  // namespace
}  // namespace zorv::mcp_servers

namespace zorv::mcp_servers {
namespace {

// Retrieval asks for the stages alone: they are the full plan's stages, with the health check
// off, whatever the servers and the goal, skills or not.
TEST(McpChainPlan, StagesAloneAreThePlansStages) {
  Profile p;
  // `stitch` is disabled here, and `Stitch` in the next file points at a missing command, so the
  // handling of names that differ in case is compared as well.
  p.write(".claude.json",
          R"({"mcpServers":{"graphify":{},"stitch":{"disabled":true},"chrome-devtools":{},)"
          R"("resend":{"url":"http://x"},"obsidian":{},"comfyui":{},"cloudflare":{}}})");
  p.write(".cursor/mcp.json", R"({"mcpServers":{"Stitch":{"command":"/missing/stitch"}}})");
  // Unlike stage_lines, this adds the reason, so differing texts fail too.
  const auto lines = [](const std::vector<McpChainStage>& stages) {
    std::vector<std::string> out;
    for (const auto& s : stages) {
      out.push_back(std::to_string(s.stage) + " " + s.mode + " " + s.server + "." +
                    s.suggested_tool + " " + s.reason);
    }
    return out;
  };
  // Given to the full plan and not to the stages: a matched skill must not alter a stage.
  FixedSkills skills({{"parser", "fixes the parser", "", "custom-skill"}});
  for (const std::string goal :
       {"", "fix the parser bug", "design the landing screen in css", "deploy workers to r2",
        "render an image of the 3d mesh", "email the newsletter", "plan notes for the codebase"}) {
    // Names the goal in a failure message, which would otherwise show just the two lists.
    SCOPED_TRACE(goal);
    const auto plan = build_mcp_chain_plan(p.home, goal, false, {}, &skills);
    EXPECT_EQ(lines(build_mcp_chain_stages(p.home, goal)), lines(plan.stages));
  }
}

}  // namespace
}  // namespace zorv::mcp_servers

namespace zorv::mcp_servers {
namespace {

// An agent's file read once is kept until it changes: a rewrite by another process, even of
// the same size and time, is read again.
TEST(McpChainPlan, AgentFileRewrittenElsewhereIsReadAgain) {
  Profile p;
  const auto path = p.dir.path() / ".claude.json";
  // One fixed time serves both writes, so the time cannot tell them apart.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : discover_mcp_servers(p.home, false)) out.push_back(s.name);
    return out;
  };
  p.write(".claude.json", R"({"mcpServers":{"graphify":{}}})");
  std::filesystem::last_write_time(path, old_time);
  EXPECT_EQ(names(), (std::vector<std::string>{"graphify", "zorv"}));
  // The file is unchanged since the first call, so the list must be the same.
  EXPECT_EQ(names(), (std::vector<std::string>{"graphify", "zorv"}));
  // `graphify` and `obsidian` both have eight letters, so size and time stay equal, and a check of
  // those two would keep the old list.
  p.write(".claude.json", R"({"mcpServers":{"obsidian":{}}})");
  std::filesystem::last_write_time(path, old_time);
  EXPECT_EQ(names(), (std::vector<std::string>{"obsidian", "zorv"}));
  std::filesystem::remove(path);
  // With the file gone, the kept read must not be used: the built-in server alone remains.
  EXPECT_EQ(names(), (std::vector<std::string>{"zorv"}));
}

}  // namespace
}  // namespace zorv::mcp_servers
