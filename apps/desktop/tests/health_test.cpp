#include "health.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;

class HealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zorv-health-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    s_ = interim_subsystems(HomeLayout(root_));
    s_.db_health = []() -> Result<DbHealth> { return DbHealth{"3.54.1", "v0.1.9", "WAL"}; };
    s_.https_status = [] { return HttpsServerStatus{true, "https://zorv.local:2026/mcp"}; };
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
  }
  void pins(const std::string& context7_pin, const std::string& extra = "") {
    write("manifest_pins.json", R"({"schema_version":1,"pins":{"context7":{"package_pin":")" +
                                    context7_pin + "\"}" + extra + "}}");
  }
  HealthCheckReport check() {
    auto r = run_health_check(HomeLayout(root_), s_);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HealthCheckReport{});
  }

  fs::path root_;
  Subsystems s_;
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

TEST_F(HealthCheck, MissingPinsFileOtherVersionAndServerDown) {
  s_.https_status = [] { return HttpsServerStatus{false, "https://zorv.local:2026/mcp"}; };
  HealthCheckReport r = check();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 1u);
  EXPECT_EQ(r.mcp_url, "https://zorv.local:2026/mcp");
  EXPECT_EQ(r.notes.back(), "1 external tool manifest(s) need attention");
  EXPECT_EQ(r.notes.size(), 3u);  // no "Encrypted local connection" note

  s_.https_status = [] { return HttpsServerStatus{true, "u"}; };
  pins("@upstash/context7-mcp@4.9.3");
  r = check();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 1u);
}

TEST_F(HealthCheck, UnpinnedRegistryServersCountButOnlyDriftIsUnhealthy) {
  pins("@upstash/context7-mcp@4.9.2",
       R"(,"git":{"package_pin":"g","expected_manifest_sha256":" abc "})");
  std::vector<McpRegistryRow> rows = {{"git", "abc"}, {"other", "x"}};
  s_.list_mcp_registry =
      [&](std::string_view agent) -> Result<std::optional<std::vector<McpRegistryRow>>> {
    if (agent == "codex") return std::optional(rows);
    return std::optional<std::vector<McpRegistryRow>>{};
  };
  HealthCheckReport r = check();
  EXPECT_TRUE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 1u);
  EXPECT_EQ(r.notes.back(), "1 external tool manifest(s) need attention");

  rows[0].manifest_sha256 = "abd";
  r = check();
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.unpinned_manifests, 2u);
}

TEST_F(HealthCheck, RouterTokenLimitAndReadFailures) {
  pins("@upstash/context7-mcp@4.9.2");
  write("AGENTS.md", std::string(4000, 'a'));
  const HealthCheckReport r = check();
  EXPECT_GE(r.agents_md_tokens, kConciseRouterTokenLimit);
  EXPECT_FALSE(r.healthy);
  for (const auto& note : r.notes) EXPECT_FALSE(note.starts_with("Memory router concise"));

  s_.db_health = []() -> Result<DbHealth> {
    return std::unexpected(CoreError::sqlite("locked", 5));
  };
  EXPECT_FALSE(run_health_check(HomeLayout(root_), s_).has_value());
}

}  // namespace
}  // namespace zorv::desktop
