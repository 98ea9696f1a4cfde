/*
 * Runs the agent registries, the share bus and the project registry against a real store, writing
 * through the storage functions and reading the rows back through the matching lists. States those
 * functions have no argument for, such as a text score or a chosen timestamp, are written as raw
 * SQL in a write job, and its `.get()` is waited on so that the following read sees the change.
 * Each test opens its own store and shares nothing with the others. The TempDir is declared before
 * the store, so the store is destroyed first and its directory after it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/agent_db.hpp"
#include "storage/shared_db.hpp"
#include "storage_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::open_shared;
using testing::read_int;
using testing::TempDir;

// The key is agent and server together: four upserts leave three rows, because the second codex/fs
// entry lands on the first, while grok's "fs" stays a row of its own.
TEST(StorageAgentDb, McpRegistryUpsertsByAgentAndServer) {
  TempDir dir;
  auto store = open_shared(dir, 2);
  AgentMcpRegistryEntry a{"codex", "fs", "stdio", "sha1", "[]", false, "2024-01-01T00:00:00Z"};
  ASSERT_TRUE(upsert_mcp_registry(*store, a).has_value());
  // Every field outside the key differs from `a`, so comparing the whole entry later proves that
  // the upsert replaced the row and kept no old value.
  AgentMcpRegistryEntry a2{
      "codex", "fs", "http", "sha2", "[{\"name\":\"x\"}]", true, "2024-01-02T00:00:00Z"};
  ASSERT_TRUE(upsert_mcp_registry(*store, a2).has_value());
  AgentMcpRegistryEntry b{"grok", "fs", "stdio", "sha3", "[]", false, "t"};
  // 'Z' (0x5A) comes before 'f' (0x66) in byte order, whereas an order that ignores case would put
  // this entry last.
  AgentMcpRegistryEntry upper{"grok", "Zeta", "stdio", "sha4", "[]", false, "t"};
  ASSERT_TRUE(upsert_mcp_registry(*store, b).has_value());
  ASSERT_TRUE(upsert_mcp_registry(*store, upper).has_value());

  auto list = list_mcp_registry(*store);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], upper);  // byte order: upper case first
  EXPECT_EQ((*list)[1].server_name, "fs");
  EXPECT_EQ((*list)[2].server_name, "fs");
  // Two rows share the name "fs", so the codex one is found by its agent; the order between the
  // two is left open.
  for (const auto& e : *list) {
    if (e.agent_id == "codex") {
      EXPECT_EQ(e, a2);
    }
  }
  // The exact text fixes the order of the keys too, and shows that `tools_json` goes out as an
  // escaped string, not as a nested array.
  EXPECT_EQ(to_json(a2).dump(),
            "{\"agent_id\":\"codex\",\"server_name\":\"fs\",\"transport\":\"http\","
            "\"manifest_sha256\":\"sha2\",\"tools_json\":\"[{\\\"name\\\":\\\"x\\\"}]\","
            "\"pinned\":true,\"updated_at\":\"2024-01-02T00:00:00Z\"}");
}

TEST(StorageAgentDb, SkillRegistryScoresAndTypeErrors) {
  TempDir dir;
  auto store = open_shared(dir, 2);
  // An empty table is a success with an empty list, not an error.
  EXPECT_EQ(list_skill_registry(*store), Result<std::vector<AgentSkillRegistryEntry>>({}));

  AgentSkillRegistryEntry none{"codex", "lint", "/s/lint", "v1", true, std::nullopt, "t"};
  AgentSkillRegistryEntry scored{"grok", "lint", "/s/lint2", "v2", false, 0.75, "t"};
  ASSERT_TRUE(upsert_skill_registry(*store, none).has_value());
  ASSERT_TRUE(upsert_skill_registry(*store, scored).has_value());
  // Inserted last but expected first in the list, so the order has to come from the skill name and
  // not from insertion.
  ASSERT_TRUE(upsert_skill_registry(*store, {"codex", "build", "/b", "v", false, 1.0, "t"}));
  // An entry holds a double and a bool, so the integer 3 and the flag 7 can only be put there by
  // SQL. The read must take a flag other than 0 or 1 as true.
  ASSERT_TRUE(run_write_job(*store, [](Connection& c) -> Status {
                return c.exec(
                    "UPDATE agent_skill_registry SET eval_score = 3, verified = 7 "
                    "WHERE skill_name = 'build'");
              }).get());

  auto list = list_skill_registry(*store);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].skill_name, "build");
  EXPECT_EQ((*list)[0].eval_score, std::optional<double>(3.0));  // INTEGER read as a double
  EXPECT_TRUE((*list)[0].verified);
  EXPECT_EQ((*list)[1].skill_name, "lint");
  EXPECT_EQ((*list)[2].skill_name, "lint");
  EXPECT_EQ(to_json(none)["eval_score"], nullptr);
  // JSON has no NaN, so a score that is not a number must come out as null, just like an absent
  // one.
  EXPECT_EQ(
      to_json(AgentSkillRegistryEntry{"a", "s", "p", "v", false, std::nan(""), "t"})["eval_score"],
      nullptr);

  // A text score fails the whole list.
  ASSERT_TRUE(run_write_job(*store, [](Connection& c) -> Status {
                return c.exec(
                    "UPDATE agent_skill_registry SET eval_score = 'high' "
                    "WHERE skill_name = 'build'");
              }).get());
  auto broken = list_skill_registry(*store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Sqlite);
}

// Both registries read under one transaction: the same rows as each list alone, and the
// reader back out of its transaction afterwards, after a failed read too (a read left open
// would hold the store's snapshot and keep checkpoints from finishing).
TEST(StorageAgentDb, RegistriesReadTogetherAndLeaveNoReadOpen) {
  TempDir dir;
  auto store = open_shared(dir, 1);
  // SQLite leaves autocommit mode while a transaction is open, so true means the connection is out
  // of it. A failed query also counts as not idle.
  const auto reader_idle = [&] {
    auto idle =
        run_read_query(*store, [](Connection& c) -> Result<bool> { return c.autocommit(); });
    return idle && *idle;
  };
  auto empty = list_registries(*store);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->skills.empty());
  EXPECT_TRUE(empty->mcps.empty());

  ASSERT_TRUE(upsert_skill_registry(*store, {"codex", "lint", "/s/lint", "v1", true, 0.5, "t"}));
  ASSERT_TRUE(
      upsert_skill_registry(*store, {"grok", "build", "/b", "v", false, std::nullopt, "t"}));
  ASSERT_TRUE(upsert_mcp_registry(*store, {"codex", "fs", "stdio", "sha", "[]", false, "t"}));
  ASSERT_TRUE(upsert_mcp_registry(*store, {"grok", "Web", "http", "sha", "[]", true, "t"}));
  auto both = list_registries(*store);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  // The single lists serve as the reference, so a change to the order or the columns of one read
  // must be made in the other too.
  EXPECT_EQ(both->skills, *list_skill_registry(*store));
  EXPECT_EQ(both->mcps, *list_mcp_registry(*store));
  EXPECT_EQ(both->skills.size(), 2u);
  EXPECT_EQ(both->mcps.size(), 2u);
  EXPECT_TRUE(reader_idle());

  // The second table's read fails after the first one's succeeded.
  ASSERT_TRUE(run_write_job(*store, [](Connection& c) -> Status {
                // Without a WHERE this spoils both MCP rows and leaves the skills readable, so the
                // failure comes in the middle of the shared transaction.
                return c.exec("UPDATE agent_mcp_registry SET pinned = 'yes'");
              }).get());
  auto broken = list_registries(*store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_TRUE(reader_idle());
}

TEST(StorageSharedDb, ShareBusRefusesDuplicatesAndPrivateMessages) {
  TempDir dir;
  auto store = open_shared(dir, 2);
  ASSERT_TRUE(post_share_bus_message(*store, "bus:1", "codex", std::nullopt, std::nullopt, "shared",
                                     "{\"a\":1}", "t1"));
  // Sender, recipient, project and payload all differ and "global" is an accepted visibility, so
  // the repeated id is the only ground for refusal.
  auto dup = post_share_bus_message(*store, "bus:1", "grok", "codex", "p", "global", "{}", "t2");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), CoreError::Kind::Sqlite);
  // The id is new here, which leaves the visibility as the reason.
  auto priv = post_share_bus_message(*store, "bus:2", "codex", std::nullopt, std::nullopt,
                                     "private", "{}", "t");
  ASSERT_FALSE(priv.has_value());
  EXPECT_EQ(priv.error().kind(), CoreError::Kind::Sqlite);

  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM agent_share_bus"), 1);
  // The surviving row is the first message, not overwritten by the duplicate; absent recipient and
  // project are stored as NULL, and a new message starts unconsumed.
  EXPECT_EQ(read_int(*store,
                     "SELECT count(*) FROM agent_share_bus WHERE from_agent = 'codex' AND "
                     "to_agent IS NULL AND project_id IS NULL AND consumed_at IS NULL"),
            1);
}

TEST(StorageSharedDb, ProjectRegistryKeepsFirstRegistrationTime) {
  TempDir dir;
  auto store = open_shared(dir, 2);
  EXPECT_EQ(list_registered_projects(*store), Result<std::vector<ProjectRegistration>>({}));

  ASSERT_TRUE(register_project(*store, "/p/a", "/p/a", "a", false));
  auto first = list_registered_projects(*store);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  // A first registration writes one and the same time into both columns.
  EXPECT_EQ((*first)[0].registered_at, (*first)[0].updated_at);

  // The times come from the clock at each call. Without a gap two writes could carry the same
  // time, leaving the list order and the check on `updated_at` to chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(register_project(*store, "/p/b", "/p/b", "b", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(register_project(*store, "/p/a", "/p/a", "renamed", true));
  auto list = list_registered_projects(*store);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].project_id, "/p/a");  // most recently written first
  EXPECT_EQ((*list)[0].display_name, "renamed");
  EXPECT_TRUE((*list)[0].isolated);
  EXPECT_EQ((*list)[0].registered_at, (*first)[0].registered_at);
  EXPECT_NE((*list)[0].updated_at, (*first)[0].updated_at);

  // Another id on a registered root updates that row, which keeps its id and first time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(register_project(*store, "other", "/p/a", "x", false));
  auto again = list_registered_projects(*store);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].project_id, "/p/a");
  EXPECT_EQ((*again)[0].display_name, "x");
  EXPECT_FALSE((*again)[0].isolated);
  EXPECT_EQ((*again)[0].registered_at, (*first)[0].registered_at);
  // Restores the name and keeps "/p/a" ahead, so index 1 below is "/p/b". No pause is needed, as
  // "/p/a" was already the newer row.
  ASSERT_TRUE(register_project(*store, "/p/a", "/p/a", "renamed", true));
  list = list_registered_projects(*store);
  ASSERT_TRUE(list.has_value());

  const std::string json = projects_to_json({(*list)[1]}).dump();
  // The comparison stops where the first clock value begins, since that differs on every run.
  EXPECT_TRUE(
      json.starts_with("[{\"project_id\":\"/p/b\",\"root_path\":\"/p/b\",\"display_name\":\"b\","
                       "\"isolated\":false,\"registered_at\":\""))
      << json;
}

TEST(StorageSharedDb, ProjectListOrdersTimesNotText) {
  TempDir dir;
  auto store = open_shared(dir, 2);
  // As text "…:05Z" sorts after "…:05.5Z"; as times .5 is later.
  ASSERT_TRUE(run_write_job(*store, [](Connection& c) -> Status {
                // `register_project` takes no time, so the rows are inserted directly. The inserts
                // name no columns and depend on the table's column order.
                return c.exec(
                    "INSERT INTO project_registry VALUES ('whole', '/w', 'w', 0, 't', "
                    "'2024-05-01T10:00:05Z');"
                    "INSERT INTO project_registry VALUES ('half', '/h', 'h', 0, 't', "
                    "'2024-05-01T10:00:05.5Z');"
                    "INSERT INTO project_registry VALUES ('older', '/o', 'o', 0, 't', "
                    "'2024-05-01T10:00:04.999Z');");
              }).get());
  auto list = list_registered_projects(*store);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  // Neither insertion order (whole, half, older) nor the fraction alone (.999 is above .5) gives
  // this result; seconds and fraction must be compared together.
  EXPECT_EQ((*list)[0].project_id, "half");
  EXPECT_EQ((*list)[1].project_id, "whole");
  EXPECT_EQ((*list)[2].project_id, "older");
}

}  // namespace
}  // namespace zorv::storage
