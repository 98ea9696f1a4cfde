#include "telemetry/bridge.hpp"

#include <gtest/gtest.h>

#include "telemetry_test_support.hpp"

namespace zorv::telemetry {
namespace {

using test::find;

TelemetryEvent event(std::string id, std::string type, std::string agent, std::string status) {
  TelemetryEvent e;
  e.event_id = std::move(id);
  e.timestamp = "2025-01-01T00:00:00Z";
  e.event_type = std::move(type);
  e.agent_id = std::move(agent);
  e.status = std::move(status);
  return e;
}

TEST(TelemetryBridge, SeededWithBuiltinAgentsOffline) {
  const auto bridge = new_telemetry_bridge();
  const auto snap = build_telemetry_snapshot(bridge, 1000, 2500);
  std::vector<std::string> ids;
  for (const auto& s : snap.satellites) {
    ids.push_back(s.id);
    EXPECT_EQ(s.state, SatelliteState::Offline);
    EXPECT_EQ(s.hud_label, s.display_name + " \u00b7 Offline");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "claude-desktop", "codex", "grok",
                                           "vovoreroder"}));
  EXPECT_EQ(find(snap, "grok")->display_name, "Grok Build");
  EXPECT_EQ(find(snap, "grok")->lobe_id, 3);
  EXPECT_EQ(snap.online_count, 0u);
  EXPECT_EQ(snap.latest_ticker, "Zorv ready \u00b7 Waiting for AI app activity");
  EXPECT_EQ(snap.lobe_pulses, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(TelemetryBridge, DisplayNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"grok", "Grok Build"},        {"zorv", "Zorv Core"},  {"truth_lookup", "Truth Lookup"},
      {"skills-fs", "Skills Fs"},    {"zorv-ui", "Zorv Ui"}, {"", ""},
      {"--my__agent-", "My Agent"},  {"ébène-x", "Ébène X"}, {"ßeta", "SSeta"},
      {"Claude-Code", "Claude Code"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(agent_display_name(in), want) << in;
}

// A known sequence: an agent call, a blocked guardrail, a program truth check and a skill
// listing, then time passes.
TEST(TelemetryBridge, SnapshotOfKnownSequence) {
  auto bridge = new_telemetry_bridge();
  auto retrieve = event("e1", "ctx_retrieve", " claude-code ", "ok");
  retrieve.project_id = "/home/me/src/zorv-app";
  retrieve.tokens_saved = 120;
  ASSERT_TRUE(apply_telemetry_event(bridge, retrieve, 10'000));
  EXPECT_FALSE(apply_telemetry_event(bridge, retrieve, 10'001));  // duplicate id

  auto guard = event("e2", "guardrail_verify", "codex", "blocked");
  guard.transport = "stdio";
  ASSERT_TRUE(apply_telemetry_event(bridge, guard, 10'500));
  ASSERT_TRUE(
      apply_telemetry_event(bridge, event("e3", "truth_lookup", "zorv", "verified"), 10'750));
  auto skill = event("e4", "skills-fs", "", "ok");
  skill.detail = {{"skill_name", "deploy-app"}};
  skill.chat_title = "List Skills";
  ASSERT_TRUE(apply_telemetry_event(bridge, skill, 11'000));
  ASSERT_TRUE(apply_telemetry_event(bridge, event("e5", "ctx_retrieve", "", "ok"), 11'000));

  const auto snap = build_telemetry_snapshot(bridge, 11'250, 2500);
  EXPECT_FLOAT_EQ(snap.lobe_pulses[0], 1.0f - 750.0f / 2500.0f);  // guardrail at 10 500
  EXPECT_FLOAT_EQ(snap.lobe_pulses[1], 0.9f);                     // last ctx_retrieve at 11 000
  EXPECT_FLOAT_EQ(snap.lobe_pulses[2], 0.8f);
  EXPECT_FLOAT_EQ(snap.lobe_pulses[3], 0.9f);
  EXPECT_FLOAT_EQ(snap.lobe_alerts[0], 0.7f);
  EXPECT_EQ(snap.lobe_alerts[1], 0.0f);

  const auto* cc = find(snap, "claude-code");
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->state, SatelliteState::Calling);
  EXPECT_EQ(cc->hud_label, "Claude Code \u00b7 zorv-app");
  EXPECT_EQ(cc->last_transport, "https");
  EXPECT_EQ(cc->tokens_saved, 120u);
  EXPECT_EQ(cc->call_count, 1u);
  EXPECT_EQ(find(snap, "codex")->state, SatelliteState::Blocked);
  EXPECT_EQ(find(snap, "codex")->hud_label, "Codex \u00b7 Guardrail_verify...");
  const auto* mcp = find(snap, "mcp:truth_lookup");
  ASSERT_NE(mcp, nullptr);
  EXPECT_EQ(mcp->display_name, "Truth Lookup");
  EXPECT_EQ(mcp->kind, "mcp");
  const auto* sk = find(snap, "skill:deploy-app");
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->hud_label, "Deploy App \u00b7 List Skills...");
  EXPECT_EQ(find(snap, "vovoreroder")->state, SatelliteState::Calling);

  // Sorted by kind, then id: agents, mcp, skill.
  std::vector<std::string> order;
  for (const auto& s : snap.satellites) order.push_back(s.id);
  EXPECT_EQ(order,
            (std::vector<std::string>{"claude-code", "claude-desktop", "codex", "grok",
                                      "vovoreroder", "mcp:truth_lookup", "skill:deploy-app"}));
  EXPECT_EQ(snap.online_count, 5u);
  EXPECT_EQ(snap.calling_count, 4u);
  EXPECT_EQ(snap.blocked_count, 1u);
  EXPECT_EQ(snap.total_tokens_saved, 120u);
  ASSERT_EQ(snap.recent_activity.size(), 5u);
  EXPECT_EQ(snap.latest_ticker, "Vovoreroder -> ctx_retrieve (ok)");
  EXPECT_EQ(snap.recent_activity[3].summary, "Codex -> guardrail_verify (blocked)");
  EXPECT_TRUE(snap.recent_activity[3].blocked);
  EXPECT_EQ(snap.recent_activity[3].transport, "stdio");
  EXPECT_EQ(snap.recent_activity[4].agent_id, "claude-code");

  // Each satellite falls back to online one hold time after its event; agents seen once go
  // offline after the time-out, other kinds never do.
  EXPECT_FALSE(tick_satellite_states(bridge, 12'499, 2500, 120));
  EXPECT_TRUE(tick_satellite_states(bridge, 12'500, 2500, 120));
  auto settled = build_telemetry_snapshot(bridge, 12'500, 2500);
  EXPECT_EQ(find(settled, "claude-code")->state, SatelliteState::Online);
  EXPECT_EQ(find(settled, "codex")->state, SatelliteState::Blocked);
  EXPECT_TRUE(tick_satellite_states(bridge, 13'500, 2500, 120));
  EXPECT_FALSE(tick_satellite_states(bridge, 129'999, 2500, 120));
  EXPECT_TRUE(tick_satellite_states(bridge, 130'000, 2500, 120));
  auto late = build_telemetry_snapshot(bridge, 130'000, 2500);
  EXPECT_EQ(find(late, "claude-code")->state, SatelliteState::Offline);
  EXPECT_EQ(find(late, "claude-code")->hud_label, "Claude Code \u00b7 Offline");
  EXPECT_EQ(find(late, "codex")->state, SatelliteState::Online);  // seen at 10 500
  EXPECT_EQ(find(late, "mcp:truth_lookup")->state, SatelliteState::Online);
  EXPECT_EQ(late.lobe_pulses, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(TelemetryBridge, PulseWindowHasAFloorAndSnapshotNeverLooksOlderThanLatestEvent) {
  auto bridge = new_telemetry_bridge();
  apply_telemetry_event(bridge, event("a", "truth_lookup", "codex", "ok"), 1'000);
  EXPECT_FLOAT_EQ(build_telemetry_snapshot(bridge, 1'250, 0).lobe_pulses[2], 0.5f);
  EXPECT_EQ(build_telemetry_snapshot(bridge, 1'500, 0).lobe_pulses[2], 0.0f);
  EXPECT_EQ(build_telemetry_snapshot(bridge, 0, 0).lobe_pulses[2], 1.0f);
}

TEST(TelemetryBridge, BoundedActivityAndSeenIds) {
  auto bridge = new_telemetry_bridge();
  for (int i = 0; i < 2049; ++i) {
    apply_telemetry_event(bridge, event("id" + std::to_string(i), "ctx_retrieve", "codex", "ok"),
                          i + 1);
  }
  EXPECT_EQ(bridge.seen_event_order.size(), 2048u);
  EXPECT_EQ(bridge.recent_activity.size(), 24u);
  EXPECT_EQ(bridge.recent_activity.front().event_id, "id2048");
  // The oldest id was forgotten, so it applies again; a remembered one does not.
  EXPECT_TRUE(apply_telemetry_event(bridge, event("id0", "x", "codex", "ok"), 5'000));
  EXPECT_FALSE(apply_telemetry_event(bridge, event("id2", "x", "codex", "ok"), 5'000));
}

TEST(TelemetryBridge, SkillAndMcpSatellitesRespectTheirLimits) {
  auto bridge = new_telemetry_bridge();
  std::vector<std::string> mcp;
  for (int i = 0; i < 23; ++i) mcp.push_back("srv" + std::to_string(i));
  upsert_skill_satellites(bridge, mcp, {"deploy"});
  upsert_skill_satellites(bridge, {"srv0", "new-a", "new-b", "new-c"}, {});
  EXPECT_TRUE(bridge.satellites.contains("mcp:new-a"));
  EXPECT_FALSE(bridge.satellites.contains("mcp:new-b"));
  const auto& m = bridge.satellites.at("mcp:new-a").satellite;
  EXPECT_EQ(m.state, SatelliteState::Online);
  EXPECT_EQ(m.lobe_id, 2);
  EXPECT_EQ(m.hud_label, "New A \u00b7 Offline");
  const auto& s = bridge.satellites.at("skill:deploy").satellite;
  EXPECT_EQ(s.hud_label, "Deploy \u00b7 Skill Ready");
  EXPECT_EQ(s.lobe_id, 3);
  EXPECT_TRUE(remove_satellite(bridge, "skill:deploy"));
  EXPECT_FALSE(remove_satellite(bridge, "skill:deploy"));
}

TEST(TelemetryBridge, ProjectSatellites) {
  TelemetrySnapshot snap = build_telemetry_snapshot(new_telemetry_bridge(), 0, 2500);
  ProjectSource source;
  source.list_project_catalog = [](const std::filesystem::path&) {
    std::vector<CatalogProject> rows;
    rows.push_back(
        {"p1", "zorv-app", "python", "WORK_LOCKED", "indexed", std::nullopt, 1200, false});
    rows.push_back({"p2", "site", "node", "personal", "indexing", "dev", -5, false});
    rows.push_back({"p3", "notes", "md", "personal", "indexed", std::nullopt, 3, true});
    for (int i = 0; i < 100; ++i)
      rows.push_back({"x" + std::to_string(i), "x", "c", "", "", {}, 0, true});
    return Result<std::vector<CatalogProject>>(rows);
  };
  source.indexing_progress = [] { return ProjectIndexingState{true, "site"}; };
  const auto calling_before = snap.calling_count;
  add_project_satellites("/nonexistent", snap, source);
  EXPECT_EQ(snap.satellites.size(), 5u + 64u);
  const auto* p1 = find(snap, "proj:p1");
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->hud_label, "python \u00b7 main (1200 chunks \u00b7 \U0001F512 Work)");
  EXPECT_EQ(p1->state, SatelliteState::Offline);
  EXPECT_EQ(p1->last_transport, "git");
  EXPECT_EQ(p1->call_count, 1200u);
  const auto* p2 = find(snap, "proj:p2");
  EXPECT_EQ(p2->state, SatelliteState::Calling);
  EXPECT_EQ(p2->hud_label, "node \u00b7 dev (-5 chunks)");
  EXPECT_EQ(p2->call_count, 0u);
  EXPECT_EQ(find(snap, "proj:p3")->state, SatelliteState::Online);
  EXPECT_EQ(snap.online_count, 1u + 1u + 61u);
  EXPECT_EQ(snap.calling_count, calling_before);

  TelemetrySnapshot untouched = build_telemetry_snapshot(new_telemetry_bridge(), 0, 2500);
  source.list_project_catalog =
      [](const std::filesystem::path&) -> Result<std::vector<CatalogProject>> {
    return fail(CoreError::sqlite("no such table: project_git_catalog", 1));
  };
  add_project_satellites("/nonexistent", untouched, source);
  EXPECT_EQ(untouched.satellites.size(), 5u);
}

TEST(TelemetryBridge, SnapshotJsonKeysAndValues) {
  auto bridge = new_telemetry_bridge();
  apply_telemetry_event(bridge, event("e1", "mcp_batch", "codex", "ok"), 1'000);
  const auto snap = build_telemetry_snapshot(bridge, 1'250, 2500);
  const auto j = telemetry_snapshot_to_json(snap);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "satellites", "lobe_pulses", "lobe_alerts", "online_count", "calling_count",
                      "blocked_count", "total_tokens_saved", "latest_ticker", "recent_activity"}));
  const std::string text = telemetry_snapshot_to_text(snap);
  EXPECT_NE(text.find(R"("lobe_pulses":[0.0,0.0,0.9,0.0])"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"x({"id":"codex","display_name":"Codex","kind":"agent","lobe_id":2,)x"
                R"x("state":"calling","hud_label":"Codex · Mcp_batch...","project_id":null,)x"
                R"x("last_event_type":"mcp_batch","last_transport":"https","last_seen_ms":1000,)x"
                R"x("tokens_saved":0,"call_count":1})x"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"x({"event_id":"e1","timestamp":"2025-01-01T00:00:00Z","agent_id":"codex",)x"
                      R"x("event_type":"mcp_batch","status":"ok","transport":"https","lobe_id":2,)x"
                      R"x("summary":"Codex -> mcp_batch (ok)","blocked":false})x"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zorv::telemetry
