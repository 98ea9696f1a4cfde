#include "learning/indexer_services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/home_layout.hpp"
#include "storage/agent_db.hpp"
#include "storage/db_router.hpp"
#include "storage_test_support.hpp"
#include "test_files.hpp"

namespace zorv::learning {
namespace {

namespace fs = std::filesystem;
using storage::testing::read_int;
using zorv::testing::read_file;
using zorv::testing::write_file;

// A browser page snapshot pasted into a note: the heading, the accessibility tree and a stray
// tree line further down are noise; the sentences around them are memory.
constexpr const char* kNoteWithSnapshot =
    "# Release\n\nThe release train leaves on Tuesdays.\n\n"
    "## Latest page snapshot\n"
    "uid=1_0 RootWebArea \"Dashboard\"\n"
    "  uid=1_1 StaticText \"Builds\"\n\n"
    "## Owners\n\nThe platform team owns the train.\n"
    "uid=4_2 generic\n";

TEST(MemoryIndexerServices, ReindexDropsPageSnapshotsAndSyncsSkills) {
  storage::testing::TempDir dir;
  const core::HomeLayout home(dir.path() / "home");
  storage::DbRouter router(home);
  write_file(home.memory_dir() / "release.md", kNoteWithSnapshot);
  write_file(home.skills_dir() / "deploy" / "SKILL.md",
             "---\nname: deploy\ndescription: Ship it\n---\nSteps.\n");

  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full rebuild" : "incremental");
    auto report = storage::reindex_memory_files(home, router, "vovoreroder", std::nullopt, full,
                                                memory_indexer_services());
    ASSERT_TRUE(report) << report.error().message();
    auto store = router.get_agent_store("vovoreroder").value()->store;
    EXPECT_GT(read_int(*store, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%release train%'"),
              0);
    EXPECT_GT(read_int(*store, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%platform team%'"),
              0);
    EXPECT_EQ(read_int(*store,
                       "SELECT COUNT(*) FROM chunks WHERE content LIKE '%uid=%' "
                       "OR content LIKE '%RootWebArea%' OR content LIKE '%page snapshot%'"),
              0);
    auto skills = storage::list_skill_registry(*store);
    ASSERT_TRUE(skills);
    ASSERT_EQ(skills->size(), 1u);
    EXPECT_EQ(skills->front().skill_name, "deploy");
  }
}

}  // namespace
}  // namespace zorv::learning
