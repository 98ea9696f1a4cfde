/*
 * Exercises DbRouter against temporary home and project directories and checks on disk which
 * database files come into being. A route is either federated (the agent's own database plus the
 * shared one) or isolated (one database inside the project), and a marker file in the project
 * decides between them. Stores are compared by pointer, because callers that ask for the same file
 * must share one open store. Tests build their own homes, so files left by one cannot satisfy
 * another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "storage/db_router.hpp"
#include "storage_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The parent directories come first, since an ofstream does not create them and would fail without
// a sound.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

TEST(StorageRouter, RoutesFederatedIsolatedAndRefusesBadAgentIds) {
  TempDir home;
  TempDir project;
  DbRouter router{core::HomeLayout(home.path())};

  auto federated = router.route_db("codex", std::nullopt);
  ASSERT_TRUE(federated.has_value()) << federated.error().message();
  auto* fed = std::get_if<FederatedRoute>(&*federated);
  ASSERT_NE(fed, nullptr);
  EXPECT_EQ(fed->agent->owner, "codex");
  EXPECT_EQ(fed->agent->store->path(), home.path() / "agents" / "codex.db");
  EXPECT_EQ(fed->shared->store->path(), home.path() / "shared.db");
  EXPECT_TRUE(fs::exists(home.path() / "agents" / "codex.db"));

  // A project without the marker is federated too.
  auto plain = router.route_db("codex", project.path());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(std::holds_alternative<FederatedRoute>(*plain));

  // With the marker the project gets only its own database, whatever the agent id.
  touch(project.path() / ".zorv" / "isolated");
  // This id would be refused on the federated path; it passes because the marker decides the route
  // before the id matters.
  auto isolated = router.route_db("Not Valid!", project.path());
  ASSERT_TRUE(isolated.has_value()) << isolated.error().message();
  auto* iso = std::get_if<IsolatedRoute>(&*isolated);
  ASSERT_NE(iso, nullptr);
  EXPECT_EQ(iso->db->owner, "isolated-project");
  EXPECT_EQ(iso->db->store->path(), fs::canonical(project.path()) / ".zorv" / "project.db");

  // A new home is needed here: the first one already holds agents/ and shared.db, so it could not
  // show that a refused id creates nothing.
  TempDir other_home;
  DbRouter fresh{core::HomeLayout(other_home.path())};
  for (const char* bad : {"Codex", "", "../x", "a/b", "-lead"}) {
    auto r = fresh.route_db(bad, std::nullopt);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), CoreError::invalid_agent_id(bad));
  }
  EXPECT_FALSE(fs::exists(other_home.path() / "agents"));
  EXPECT_FALSE(fs::exists(other_home.path() / "shared.db"));
}

TEST(StorageRouter, OpensEachFileOnce) {
  TempDir home;
  DbRouter router{core::HomeLayout(home.path())};
  std::vector<std::future<Result<std::shared_ptr<AgentDb>>>> calls;
  for (int i = 0; i < 8; ++i) {
    // Eight threads ask at once, so the first opening races with the other requests; the pointer
    // comparison below fails if two of them opened the file separately.
    calls.push_back(std::async(std::launch::async, [&] { return router.get_agent_store("grok"); }));
  }
  std::shared_ptr<AgentDb> first;
  for (auto& c : calls) {
    auto db = c.get();
    ASSERT_TRUE(db.has_value());
    if (!first) first = *db;
    EXPECT_EQ(db->get(), first.get());
  }
  auto s1 = router.get_shared_store();
  auto s2 = router.get_shared_store();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->get(), s2->get());
}

TEST(StorageRouter, IsolatedRootsAreCanonical) {
  TempDir base;
  const auto root = base.path() / "proj";
  fs::create_directories(root);
  fs::create_directory_symlink(root, base.path() / "link");
  DbRouter router{core::HomeLayout(base.path() / "home")};

  auto a = router.isolated_project_db(root);
  // The same directory is spelled three ways: plain, with a trailing slash and through a symlink.
  // A router keyed on the raw text would open project.db three times.
  auto b = router.isolated_project_db(root.string() + "/");
  auto c = router.isolated_project_db(base.path() / "link");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());

  // A root that does not exist is not isolated, and is used as given.
  const auto missing = base.path() / "nowhere";
  EXPECT_FALSE(is_isolated_project(missing));
  auto d = router.isolated_project_db(missing);
  ASSERT_TRUE(d.has_value());
  // Opening created the missing root together with its .zorv directory.
  EXPECT_TRUE(fs::exists(missing / ".zorv" / "project.db"));
}

TEST(StorageRouter, ListsBuiltinAndValidAgentIds) {
  TempDir home;
  DbRouter router{core::HomeLayout(home.path())};
  const std::vector<std::string> builtin = {"claude-code", "claude-desktop", "codex", "grok",
                                            "vovoreroder"};
  EXPECT_EQ(router.list_agent_ids(), Result<std::vector<std::string>>(builtin));

  // Of these five names only team-bot.db adds an id, so the list grows from five to six.
  for (const char* name : {"codex.db", "team-bot.db", "Team.db", "notes.txt", "team-bot.db-wal"}) {
    touch(home.path() / "agents" / name);
  }
  auto ids = router.list_agent_ids();
  ASSERT_TRUE(ids.has_value());
  // Ascending byte order: codex is not repeated, Team is not a valid id, the rest are not .db.
  const std::vector<std::string> expected = {"claude-code", "claude-desktop", "codex",
                                             "grok",        "team-bot",       "vovoreroder"};
  EXPECT_EQ(*ids, expected);
}

TEST(StorageRouter, OpensBuiltinDatabases) {
  TempDir home;
  DbRouter router{core::HomeLayout(home.path())};
  ASSERT_TRUE(router.open_builtin_agent_dbs().has_value());
  EXPECT_TRUE(router.shared_store_if_open().has_value());
  // The shared store is not counted among the agent stores, hence five and not six.
  EXPECT_EQ(router.agent_stores().size(), 5u);
  for (auto id : core::kPreparedAgentIds) {
    EXPECT_TRUE(fs::exists(home.path() / "agents" / (std::string(id) + ".db"))) << id;
  }
}

}  // namespace
}  // namespace zorv::storage
