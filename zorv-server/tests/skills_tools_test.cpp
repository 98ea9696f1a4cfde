/*
 * Runs the skill listing and the repository sync through an MCP client against folders built on
 * disk. The fixture points HOME at a temporary user folder, lays out skills in several places,
 * then builds the state and a service whose router reads it; the tests talk to that service
 * through clients of their own. The sync test adds a script that writes under $HOME, so the
 * redirected HOME also keeps it out of the real user folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "handler/mcp_state.hpp"
#include "handler/skills_tools.hpp"
#include "handler/tool_router.hpp"
#include "mcp_test_support.hpp"

namespace zorv::handler {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::TempDir;

// Creates the parent folders first, because an ofstream does not make them and would fail without
// a message.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A served home that is the default one: HOME is a temporary user folder holding `.zorv`.
class SkillsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", user_.path().c_str(), 1);
    const fs::path home = user_.path() / ".zorv";
    write(home / "skills" / "deploy-docs" / "SKILL.md",
          "---\nname: deploy-docs\ndescription: Publish the DOCS site\n---\n# Deploy\n");
    // Differs from the first skill in letter case alone and must be hidden by it. With the two
    // "lint" copies, the five files written here give three listed skills.
    write(gemini_ / "skills" / "Deploy-Docs" / "SKILL.md", "description: hidden\n");
    // No front matter and no name: the listing still reads the description and takes "lint" from
    // the folder.
    write(gemini_ / "skills" / "lint" / "SKILL.md", "description: Lint the tree\n");
    write(repo_ / "skills" / "lint" / "SKILL.md", "description: hidden by gemini\n");
    write(repo_ / "plugins" / "p" / "skills" / "zip" / "SKILL.md", "description: Zip docs\n");
    // The repository lies outside both configuration folders; its path is given here.
    write(gemini_ / "skills_repo.json", "{\"repo_path\":\"" + repo_.string() + "\"}");
    auto built = build_mcp_state(home, std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    state_ = *built;
    service_ = mcp::StreamableHttpService::create([this] { return tool_router(state_); });
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  TempDir user_;
  // Built from user_, as is repo_, so user_ has to stay declared above them: members are
  // initialised in declaration order.
  fs::path gemini_ = user_.path() / ".gemini" / "config";
  fs::path repo_ = user_.path() / "repo";
  std::optional<std::string> old_home_;
  std::shared_ptr<McpState> state_;
  std::shared_ptr<mcp::StreamableHttpService> service_;
};

TEST_F(SkillsToolsTest, ListingKeepsSourceOrderDeduplicatesThenFilters) {
  Client c(service_);
  c.initialize();
  const Json all = c.call_tool("tool_list_skills", Json::object())["result"]["structuredContent"];
  ASSERT_EQ(all["count"], 3) << all.dump();
  // Compares the whole object, so an extra key such as the "path" of the plugin skill below would
  // fail here.
  EXPECT_EQ(all["skills"][0], (Json{{"description", "Publish the DOCS site"},
                                    {"name", "deploy-docs"},
                                    {"source", "zorv"}}));
  EXPECT_EQ(all["skills"][1]["name"], "lint");
  EXPECT_EQ(all["skills"][1]["source"], "gemini-config");
  EXPECT_EQ(all["skills"][2]["source"], "plugin-skill");
  EXPECT_EQ(all["skills"][2]["path"],
            (repo_ / "plugins" / "p" / "skills" / "zip" / "SKILL.md").string());

  // The query is trimmed and matched without regard to case: "  DOCS " finds "deploy-docs" and,
  // through its description "Zip docs", "zip".
  const Json docs =
      c.call_tool("tool_list_skills", Json{{"query", "  DOCS "}})["result"]["structuredContent"];
  ASSERT_EQ(docs["count"], 2);
  EXPECT_EQ(docs["skills"][0]["name"], "deploy-docs");
  EXPECT_EQ(docs["skills"][1]["name"], "zip");
  // The hidden repository copy of "lint" does not come back through the filter.
  const Json hidden = c.call_tool("tool_list_skills", Json{{"query", "hidden"}});
  EXPECT_EQ(hidden["result"]["structuredContent"]["count"], 0);
}

TEST_F(SkillsToolsTest, TheSyncScriptRunsOnlyAfterTheUsersApproval) {
  // The "pulled" folder is the evidence that the script ran. It also echoes its first argument, so
  // the later summary "synced sync" shows that it was called with "sync".
  write(repo_ / "sync.sh",
        "mkdir -p \"$HOME/.zorv/skills/pulled\"\n"
        "printf -- '---\\nname: pulled\\ndescription: p\\n---\\n' "
        "> \"$HOME/.zorv/skills/pulled/SKILL.md\"\necho synced \"$1\"\n");
  // This client declares no elicitation capability, so the user cannot be asked and the call is
  // refused.
  Client plain(service_);
  plain.initialize();
  const Json refused = plain.call_tool("tool_sync_skills_repo", Json{{"execute_script", true}});
  EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
  EXPECT_FALSE(fs::exists(user_.path() / ".zorv" / "skills" / "pulled"));

  Client forms(service_);
  forms.initialize("2025-06-18", Json{{"elicitation", {{"form", Json::object()}}}});
  // Plays the user's side of one call. The call stays open as a stream: event 0 is the server's
  // question, the answer is posted under the question's own id, and event 1 is the reply to the
  // call.
  const auto ask = [&](int id, Json answer) {
    auto call = forms.post(
        Json{{"id", id},
             {"jsonrpc", "2.0"},
             {"method", "tools/call"},
             {"params",
              {{"arguments", {{"execute_script", true}}}, {"name", "tool_sync_skills_repo"}}}});
    const Json request = call.stream->event(0);
    EXPECT_EQ(request["params"]["message"], "Run sync.sh?");
    forms.post(Json{{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", std::move(answer)}});
    return call.stream->event(1);
  };
  // Accepting the form is not approval: the "approve" field inside it decides.
  const Json declined = ask(11, Json{{"action", "accept"}, {"content", {{"approve", false}}}});
  EXPECT_EQ(declined["error"]["code"], -32602) << declined.dump();
  EXPECT_FALSE(fs::exists(user_.path() / ".zorv" / "skills" / "pulled"));

  const Json approved = ask(12, Json{{"action", "accept"}, {"content", {{"approve", true}}}});
  const Json& report = approved["result"]["structuredContent"];
  EXPECT_EQ(report["sync_script_executed"], true) << approved.dump();
  EXPECT_EQ(report["sync_output_summary"], "synced sync");
  EXPECT_EQ(report["skills_indexed"], 1);
  EXPECT_EQ(report["plugins_indexed"], 1);
  // The catalog was reloaded: the skill the script wrote is listed at once.
  const Json listed = forms.call_tool("tool_list_skills", Json{{"query", "pulled"}});
  EXPECT_EQ(listed["result"]["structuredContent"]["count"], 1) << listed.dump();
}

}  // namespace
}  // namespace zorv::handler
