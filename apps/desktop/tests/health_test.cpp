/*
 * Runs run_health_check() on a wired home and checks the report it builds from the database probe,
 * the HTTPS status, the pins file, AGENTS.md and the agents' registries. SetUp replaces the first
 * two with fixed healthy answers, so a test changes only the input it is about, by writing a file,
 * swapping a stub or upserting a row, and then checks again. A healthy report also needs the
 * matching context7 pin, which tests write themselves through pins().
 */
#include "health.hpp"

#include "storage/agent_db.hpp"
#include "storage/shared_db.hpp"
#include "wired_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zorv::desktop {
namespace {

HttpsServerStatus serving(bool live, std::string url) {
  HttpsServerStatus status;
  status.https_live = live;
  status.mcp_url = std::move(url);
  return status;
}

class HealthCheck : public WiredHomeTest {
 protected:
  void SetUp() override {
    WiredHomeTest::SetUp();
    build_core();
    // Saved before the stub below overwrites it, so that a test can put the wired probe back.
    real_db_health_ = s_.storage.db_health;
    // The stub says "WAL" where the real probe says "wal"; both lead to the same note.
    s_.storage.db_health = []() -> Result<DbHealth> { return DbHealth{"3.54.1", "v0.1.9", "WAL"}; };
    s_.https.status = [] { return serving(true, "https://zorv.local:2026/mcp"); };
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
  }
  // One pins entry with the fields every entry carries.
  static std::string entry(const std::string& name, const std::string& package_pin,
                           const std::string& more = "") {
    // more is spliced in just before the closing brace, so it must begin with a comma to keep the
    // JSON valid.
    return "\"" + name + R"(":{"server_name":")" + name + R"(","package_pin":")" + package_pin +
           R"(","transport":"stdio","updated_at":"2026-01-01T00:00:00Z")" + more + "}";
  }
  // extra follows the context7 entry and needs its own leading comma too. Each call replaces the
  // whole file.
  void pins(const std::string& context7_pin, const std::string& extra = "") {
    write("manifest_pins.json",
          R"({"schema_version":1,"pins":{)" + entry("context7", context7_pin) + extra + "}}");
  }
  // A failed check is recorded and yields a default report, so the calling test goes on without
  // reading an absent value.
  HealthCheckReport check() {
    auto r = run_health_check(core::HomeLayout(root_), s_);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HealthCheckReport{});
  }

  std::function<Result<DbHealth>()> real_db_health_;
};

TEST_F(HealthCheck, HealthyInstallationWithItsNotes) {
  pins("@upstash/context7-mcp@4.9.2");
  const HealthCheckReport r = check();
  EXPECT_TRUE(r.healthy);
  EXPECT_EQ(r.agents_md_tokens, 0u);
  EXPECT_EQ(r.unpinned_manifests, 0u);
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "Database WAL mode active", "Memory router concise (0 tokens)",
                         "Encrypted local connection live at https://zorv.local:2026/mcp"}));
  EXPECT_TRUE(json::write_compact(to_json(r))
                  .starts_with(R"({"healthy":true,"sqlite_version":"3.54.1","vec_version":)"));
}

TEST(HealthCheckReport, WritesEveryFieldInItsOrder) {
  const HealthCheckReport r{false, "3.54.1", "v0.1.6", "delete", 412, false, "", 2, {"a", "b"}};
  EXPECT_EQ(json::write_compact(to_json(r)),
            R"({"healthy":false,"sqlite_version":"3.54.1","vec_version":"v0.1.6",)"
            R"("journal_mode":"delete","agents_md_tokens":412,"https_live":false,"mcp_url":"",)"
            R"("unpinned_manifests":2,"notes":["a","b"]})");
}

TEST_F(HealthCheck, MissingPinsFileOtherVersionAndServerDown) {
  s_.https.status = [] { return serving(false, "https://zorv.local:2026/mcp"); };
  HealthCheckReport r = check();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 1u);
  // The address is reported even while the server is down; only the live note is missing.
  EXPECT_EQ(r.mcp_url, "https://zorv.local:2026/mcp");
  EXPECT_EQ(r.notes.back(), "1 external tool manifest(s) need attention");
  EXPECT_EQ(r.notes.size(), 3u);  // no "Encrypted local connection" note

  s_.https.status = [] { return serving(true, "u"); };
  // The server is up again, so the unhealthy result now comes from the pin alone: 4.9.3 is not the
  // expected 4.9.2.
  pins("@upstash/context7-mcp@4.9.3");
  r = check();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 1u);
}

TEST_F(HealthCheck, UnpinnedRegistryServersCountButOnlyDriftIsUnhealthy) {
  pins("@upstash/context7-mcp@4.9.2",
       "," + entry("git", "g", R"(,"expected_manifest_sha256":"abc")"));
  auto codex = handles_->context->db->get_agent_store("codex");
  ASSERT_TRUE(codex);
  // A failed ASSERT_TRUE in here leaves only the lambda, not the test.
  auto registry = [&](std::string server, std::string sha) {
    storage::AgentMcpRegistryEntry row{
        "codex", std::move(server), "stdio", std::move(sha), "[]", false, "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(storage::upsert_mcp_registry(*(*codex)->store, row));
  };
  // git matches its pinned hash and other has no pin, so one manifest is counted and the
  // installation stays healthy.
  registry("git", "abc");
  registry("other", "x");
  HealthCheckReport r = check();
  EXPECT_TRUE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 1u);
  EXPECT_EQ(r.notes.back(), "1 external tool manifest(s) need attention");

  // The upsert replaces git's row. Its hash now differs from the pinned abc, which makes two with
  // the unpinned other, and drift turns the report unhealthy.
  registry("git", "abd");
  r = check();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 2u);

  // A pin is compared as written: blanks around it are drift, not the pinned hash.
  registry("git", "abc");
  pins("@upstash/context7-mcp@4.9.2",
       "," + entry("git", "g", R"(,"expected_manifest_sha256":" abc ")"));
  r = check();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 2u);
}

TEST_F(HealthCheck, ReadsTheSharedDatabase) {
  s_.storage.db_health = real_db_health_;
  pins("@upstash/context7-mcp@4.9.2");
  const HealthCheckReport r = check();
  // An exact match, so moving to another SQLite version means editing this line; the vector
  // extension only has to report something starting with "v".
  EXPECT_EQ(r.sqlite_version, "3.54.1");
  EXPECT_TRUE(r.vec_version.starts_with("v")) << r.vec_version;
  EXPECT_EQ(r.journal_mode, "wal");
  EXPECT_EQ(r.notes.front(), "Database WAL mode active");
}

TEST_F(HealthCheck, RouterTokenLimitAndReadFailures) {
  pins("@upstash/context7-mcp@4.9.2");
  // A single run of 4000 letters is enough to reach the router's token limit.
  write("AGENTS.md", std::string(4000, 'a'));
  const HealthCheckReport r = check();
  EXPECT_GE(r.agents_md_tokens, kConciseRouterTokenLimit);
  EXPECT_FALSE(r.healthy);
  for (const auto& note : r.notes) EXPECT_FALSE(note.starts_with("Memory router concise"));

  s_.storage.db_health = []() -> Result<DbHealth> {
    return std::unexpected(CoreError::sqlite("locked", 5));
  };
  // A failing database probe makes the whole check an error instead of an unhealthy report, so it
  // is called directly: check() expects a value.
  EXPECT_FALSE(run_health_check(core::HomeLayout(root_), s_).has_value());
}

}  // namespace
}  // namespace zorv::desktop
