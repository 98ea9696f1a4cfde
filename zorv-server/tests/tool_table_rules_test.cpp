// Rules the tool table keeps with the lists other parts of the program show of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/activity.hpp"
#include "handler/tool_router.hpp"
#include "harnesses/install_prompt.hpp"
#include "mcp_test_support.hpp"

namespace zorv::handler {
namespace {

// The install prompt names tools the server must offer: its visual list is the table's UI tools
// in table order, and each tool of its headless list is a non-UI tool of the table, listed once.
TEST(ToolTableRules, TheInstallPromptListsOnlyToolsOfTheTable) {
  std::vector<std::string> ui;
  std::set<std::string> headless;
  for (const auto& tool : known_tools()) {
    if (tool.ui) {
      ui.push_back(tool.name);
    } else {
      headless.insert(tool.name);
    }
  }
  EXPECT_EQ(
      std::vector<std::string>(harnesses::kVisualTools.begin(), harnesses::kVisualTools.end()), ui);
  std::set<std::string> seen;
  for (const auto name : harnesses::kHeadlessTools) {
    EXPECT_TRUE(headless.contains(std::string(name))) << name;
    EXPECT_TRUE(seen.insert(std::string(name)).second) << name << " is listed twice";
  }
}

class ActivityTest : public testing::RoutedServiceTest {};

// A call of a working tool is agent activity for the sleep policy; a listing call is not.
TEST_F(ActivityTest, WorkingToolsRecordActivityOnceACall) {
  int recorded = 0;
  state_->context = state_->context->with_record_activity([&recorded] { ++recorded; });
  auto c = connected();
  c.call_tool("tool_compress_context", Json{{"text", "a\nb\na"}});
  EXPECT_EQ(recorded, 1);
  c.call_tool("tool_get_config", std::nullopt);
  c.call_tool("tool_list_skills", Json::object());
  EXPECT_EQ(recorded, 1);
  c.call_tool("tool_compress_context", Json{{"text", "c"}});
  EXPECT_EQ(recorded, 2);
}

// Retrieval is agent activity through the router alone: a handoff capsule and a retrieval
// count once each, and nothing records activity behind the router (which would also end the
// manual sleep the counting stand-in leaves alone).
TEST_F(ActivityTest, RetrievalToolsCountOnceThroughTheRouter) {
  int recorded = 0;
  state_->context = state_->context->with_record_activity([&recorded] { ++recorded; });
  core::set_manual_sleep(true);
  auto c = connected();
  const Json capsule = c.call_tool("tool_handoff_capsule", Json{{"to_agent", "codex"}});
  const Json retrieved = c.call_tool("ctx_retrieve", Json{{"query", "handoff"}});
  const bool still_asleep = core::manual_sleep();
  core::set_manual_sleep(false);
  for (const Json& answer : {capsule, retrieved}) {
    EXPECT_TRUE(answer.contains("result") && !answer["result"].value("isError", false)) << answer;
  }
  EXPECT_EQ(recorded, 2);
  EXPECT_TRUE(still_asleep);
}

}  // namespace
}  // namespace zorv::handler
