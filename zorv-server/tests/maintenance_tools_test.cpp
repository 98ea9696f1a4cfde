// The memory maintenance tools through the MCP service: the database each one works on, their
// results and their errors.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp_test_support.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "util/files.hpp"

namespace zorv::handler {
namespace {

// Fills the fields that stay the same across the rows, so a test row differs only in id, document
// path and text. Two chunks belong to one document when their doc_path is equal, which is what the
// document counts below rest on.
storage::MemoryChunk chunk(std::string id, std::string doc_path, std::string content) {
  storage::MemoryChunk c;
  c.id = std::move(id);
  c.doc_path = std::move(doc_path);
  c.doc_hash = "h";
  c.kind = "memory";
  c.content = std::move(content);
  c.agent_id = "codex";
  c.visibility = "shared";
  c.token_count = 3;
  return c;
}

class MaintenanceToolsTest : public testing::RoutedServiceTest {};

TEST_F(MaintenanceToolsTest, ListsAndDeletesDocumentsOfTheChosenDatabase) {
  auto shared = state_->context->db->get_shared_store();
  ASSERT_TRUE(shared);
  // Three chunks over two paths: s1 holds "a" and "b", s2 holds "c". That gives 3 chunks but 2
  // documents in the listing.
  ASSERT_TRUE(storage::upsert_chunks(
      *(*shared)->store,
      {chunk("a", "chat://codex/s1", "first turn"), chunk("b", "chat://codex/s1", "second turn"),
       chunk("c", "chat://codex/s2", "other")},
      "2024-01-01T00:00:00Z"));
  auto c = connected();
  const Json page = c.call_tool("tool_list_persisted_memories",
                                Json{{"agent_id", "shared"}})["result"]["structuredContent"];
  EXPECT_EQ(page["total_chunks"], 3);
  EXPECT_EQ(page["total_docs"], 2);
  // A page item stands for a document, not a chunk, so the three rows give two items.
  EXPECT_EQ(page["items"].size(), 2u);
  // The default database is the built-in agent's, which holds none of them.
  const Json own = c.call_tool("tool_list_persisted_memories", Json::object())["result"];
  EXPECT_EQ(own["structuredContent"]["total_chunks"], 0);

  const Json deleted =
      c.call_tool("tool_delete_memory_doc",
                  Json{{"agent_id", "shared"}, {"doc_path", "chat://codex/s1"}})["result"];
  // The text content is compared as a string, so the order of the keys and the lack of spaces
  // count too. Deletion goes by path: both chunks of s1 go in one call.
  EXPECT_EQ(deleted["content"][0]["text"],
            R"({"agent_id":"shared","deleted_chunks":2,"doc_path":"chat://codex/s1"})");
  // With no agent_id the call goes to the built-in agent's database, so s2 in the shared one
  // stays. Finding nothing to delete is a normal result with a count of 0, not an error.
  const Json none =
      c.call_tool("tool_delete_memory_doc", Json{{"doc_path", " chat://codex/s2"}})["result"];
  EXPECT_EQ(none["structuredContent"]["deleted_chunks"], 0);
  EXPECT_EQ(none["structuredContent"]["agent_id"], "vovoreroder");

  // Only "shared" as spelt names the shared database here: another spelling is an invalid
  // agent id, refused before either tool reads or deletes anything.
  for (const char* id : {"Shared", "SHARED", " shared", "shared "}) {
    for (const char* tool : {"tool_list_persisted_memories", "tool_delete_memory_doc"}) {
      // The path names the document that is still in the shared database. If an id were trimmed or
      // lower-cased to "shared", the delete call would remove it and the last count of this test
      // would drop to 0.
      const Json refused =
          c.call_tool(tool, Json{{"agent_id", id}, {"doc_path", "chat://codex/s2"}})["error"];
      // -32602 is the JSON-RPC code for invalid params, so the refusal is a protocol error and not
      // a tool result.
      EXPECT_EQ(refused["code"], -32602) << tool << " " << id;
      EXPECT_EQ(refused["message"], std::string("Invalid agent identifier '") + id +
                                        "': must match [a-z0-9][a-z0-9_-]{0,63}")
          << tool << " " << id;
    }
  }
  const Json kept = c.call_tool("tool_list_persisted_memories",
                                Json{{"agent_id", "shared"}})["result"]["structuredContent"];
  EXPECT_EQ(kept["total_docs"], 1);
}

TEST_F(MaintenanceToolsTest, CleansNoiseOfTheHomeMemory) {
  const auto notes = home_ / "01_MEMORY" / "decisions.md";
  std::filesystem::create_directories(notes.parent_path());
  // Only the middle line is noise. It has 19 characters and a line feed, which gives the 20 in
  // bytes_saved.
  ASSERT_TRUE(util::write_file_atomic(notes, "# Decisions\nuid=1_2 RootWebArea\nkeep\n"));
  auto c = connected();
  const Json result = c.call_tool("tool_clean_noise", std::nullopt)["result"];
  EXPECT_EQ(
      result["structuredContent"],
      Json::parse(R"({"bytes_saved":20,"files_cleaned":1,"files_scanned":1,"lines_removed":1})"));
  // The file is rewritten in place, and the heading and the kept line stay as they were, line
  // feeds included.
  EXPECT_EQ(*util::read_file(notes), "# Decisions\nkeep\n");
}

}  // namespace
}  // namespace zorv::handler
