/*
 * Checks the label helpers against tables of literal inputs and expected results: event type to
 * lobe number, blocked or not, free text to a short label, and a satellite's full label. The tests
 * share no state, and each loops over its own table with EXPECT_EQ, so one failing row does not
 * hide the rows after it.
 */
#include "telemetry/labels.hpp"

#include <gtest/gtest.h>

namespace zorv::telemetry {
namespace {

TEST(TelemetryLabels, LobeForEventType) {
  // Types match after trimming and case folding, and whatever fits no rule, blank text included,
  // falls to lobe 1. "branchy" is there to show that starting with "branch" is not enough.
  const std::pair<const char*, Lobe> cases[] = {{"  Loop_Checkpoint ", 0},
                                                {"branch_create", 0},
                                                {"guardrail_verify", 0},
                                                {"truth_lookup", 2},
                                                {"MCP_BATCH", 2},
                                                {"audit_manifests", 2},
                                                {"skills-fs", 3},
                                                {"Skill_Synthesize", 3},
                                                {"list_skills", 3},
                                                {"get_skill", 3},
                                                {"", 1},
                                                {"   ", 1},
                                                {"ui_navigate", 1},
                                                {"ctx_retrieve", 1},
                                                {"branchy", 1}};
  for (const auto& [type, lobe] : cases) EXPECT_EQ(lobe_for_event_type(type), lobe) << type;
}

TEST(TelemetryLabels, BlockedEvents) {
  struct Case {
    const char* type;
    const char* status;
    bool blocked;
  };
  // A guardrail_verify event is blocked unless its status is "passed", so an empty status blocks
  // too. A loop_rollback is blocked even when "ok"; the other types here depend on the status.
  const Case cases[] = {
      {"guardrail_verify", "passed", false},   {"guardrail_verify", "", true},
      {"Guardrail_Verify ", " PASSED", false}, {"loop_rollback", "ok", true},
      {"memory_commit", "Failed ", true},      {"ctx_retrieve", "rolled_back", true},
      {"ctx_retrieve", "ok", false},           {"mcp_batch", "BLOCKED", true}};
  for (const auto& c : cases) {
    TelemetryEvent e;
    e.event_type = c.type;
    e.status = c.status;
    EXPECT_EQ(is_blocked_event(e), c.blocked) << c.type << "/" << c.status;
  }
}

TEST(TelemetryLabels, CondenseLabelText) {
  // At most two words are kept: "Please fix the login timeout..." drops "Please" and "the" and
  // stops at "Fix Login...". Single letters and bare numbers do not count as words, and text with
  // none left gives nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Please fix the login timeout in the auth module", "Fix Login..."},
      {"deploy", "Deploy..."},
      {"--Hello__-- world!", "Hello World..."},
      {"the and of you please", std::nullopt},
      {"123 4567 89", std::nullopt},
      {"a b c x", std::nullopt},
      {"café au lait", "Caf Au..."},
      {"", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(condense_label_text(text), want) << text;
}

TEST(TelemetryLabels, SatelliteLabel) {
  using std::nullopt;
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O project, chat, query;
    bool offline;
    std::string want;
  };
  // The label takes the project's last usable path segment, then the chat, then the query, then
  // "Live Chat...". "GLOBAL" and "default" count as no project, "." and ".." segments are skipped
  // rather than resolved, and the 36-character folder name is cut to 28.
  const Case cases[] = {
      {"  ", nullopt, nullopt, nullopt, true, "Agent \u00b7 Offline"},
      {"Codex", O("C:\\Users\\me\\repos\\zorv-app\\"), O("Fix login"), nullopt, false,
       "Codex \u00b7 zorv-app"},
      {"Codex", O("GLOBAL"), O("Fix the login bug"), nullopt, false, "Codex \u00b7 Fix Login..."},
      {"Codex", O("default"), nullopt, O("refactor parser"), false,
       "Codex \u00b7 Refactor Parser..."},
      {"Codex", O("/a/abcdefghijklmnopqrstuvwxyz0123456789/.."), nullopt, nullopt, false,
       "Codex \u00b7 abcdefghijklmnopqrstuvwxyz01"},
      {"Codex", O("/srv/my proj (v2)/ . /"), nullopt, nullopt, false, "Codex \u00b7 my proj v2"},
      {"Codex", O("/srv/###"), O("the"), nullopt, false, "Codex \u00b7 Live Chat..."},
      {"Grok Build", nullopt, nullopt, nullopt, false, "Grok Build \u00b7 Live Chat..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_satellite_label(c.name, c.project, c.chat, c.query, c.offline), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace zorv::telemetry
