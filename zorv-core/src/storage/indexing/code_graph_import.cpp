#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/contained_path.hpp"
#include "platform/file_status.hpp"
#include "storage/common_ops.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/indexing/indexer.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace fs = std::filesystem;

namespace {

// A code graph export of a large repository runs to tens of megabytes.
constexpr std::uint64_t kMaxCodeGraphBytes = 256ULL * 1024 * 1024;

// Bounds on one import, whatever the size of the file.
constexpr std::size_t kMaxGraphNodes = 500;
constexpr std::size_t kMaxGraphEdges = 1000;
constexpr std::int64_t kAstChunkTokens = 8;

// The member `first`, or `second` only when `first` is absent; nothing when neither is there.
const json::Value* member_or(const json::Value& object, std::string_view first,
                             std::string_view second) {
  if (auto it = object.find(first); it != object.end()) return &*it;
  if (auto it = object.find(second); it != object.end()) return &*it;
  return nullptr;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view first,
                                         std::string_view second) {
  const json::Value* v = member_or(object, first, second);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Status import_code_graph(const SqliteStore& store, const fs::path& project_root,
                         std::string_view project_id, std::string_view agent_id,
                         MemoryIndexReport& report) {
  const fs::path file = project_root / "graphify-out" / "graph.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto resolved = core::resolve_contained_path(project_root, file);
  if (!resolved) return {};
  // The repository supplies the graph: a regular file, read no further than the cap.
  auto read = platform::read_regular_file(*resolved, kMaxCodeGraphBytes);
  if (!read) return fail(platform::read_error_to_core(read.error(), *resolved));
  const std::string* text = &*read;
  if (!util::is_valid_utf8(*text)) {
    return fail(CoreError::io("stream did not contain valid UTF-8: " + resolved->string()));
  }
  auto doc = json::parse(*text, json::DuplicateKeys::LastWins);
  if (!doc || !doc->is_object()) return {};

  const std::string now = util::now_rfc3339();
  const std::string doc_path = util::to_valid_utf8(resolved->native());
  auto node_id = [&](std::string_view entity) {
    return fmt::format("ast:{}:{}", project_id, entity);
  };

  std::uint64_t nodes_written = 0;
  std::uint64_t chunks_written = 0;
  std::uint64_t edges_written = 0;
  // Counts reach the report even when a later write fails: those rows stay written.
  struct Flush {
    MemoryIndexReport& report;
    std::uint64_t& nodes;
    std::uint64_t& chunks;
    std::uint64_t& edges;
    ~Flush() {
      report.graph_nodes_written += nodes;
      report.chunks_written += chunks;
      report.graph_edges_written += edges;
    }
  } flush{report, nodes_written, chunks_written, edges_written};

  if (auto nodes = doc->find("nodes"); nodes != doc->end() && nodes->is_array()) {
    const std::size_t take = std::min(nodes->size(), kMaxGraphNodes);
    for (std::size_t i = 0; i < take; ++i) {
      const json::Value& n = (*nodes)[i];
      if (!n.is_object()) continue;
      auto id = n.find("id");
      if (id == n.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        continue;
      }
      const std::string entity = id->get<std::string>();
      const std::string label = string_member(n, "label", "name").value_or(entity);
      const std::string kind = string_member(n, "kind", "type").value_or("ast_node");

      GraphNode node;
      node.id = node_id(entity);
      node.kind = kind;
      node.label = label;
      node.agent_id = std::string(agent_id);
      node.project_id = std::string(project_id);
      node.payload_json = json::write(n, {.sort_keys = true});
      node.valid_from = now;
      node.recorded_at = now;
      if (auto ok = upsert_graph_nodes(store, node); !ok) return fail(ok.error());
      ++nodes_written;

      MemoryChunk chunk;
      chunk.id = node.id;
      chunk.doc_path = doc_path;
      chunk.content = fmt::format("AST {}: {} ({})", kind, label, entity);
      chunk.doc_hash = util::sha256_hex(chunk.content);
      chunk.chunk_index = static_cast<std::int64_t>(chunks_written);
      chunk.kind = "ast";
      chunk.agent_id = std::string(agent_id);
      chunk.project_id = std::string(project_id);
      chunk.visibility = "private";
      chunk.token_count = kAstChunkTokens;
      chunk.metadata_json = "{}";
      if (auto ok = upsert_chunk_with_vector(store, std::move(chunk), std::nullopt); !ok) {
        return fail(ok.error());
      }
      ++chunks_written;
    }
  }

  const json::Value* edges = member_or(*doc, "edges", "links");
  if (edges != nullptr && edges->is_array()) {
    const std::size_t take = std::min(edges->size(), kMaxGraphEdges);
    for (std::size_t pos = 0; pos < take; ++pos) {
      const json::Value& e = (*edges)[pos];
      if (!e.is_object()) continue;
      const auto src = string_member(e, "source", "src");
      const auto dst = string_member(e, "target", "dst");
      if (!src || !dst || src->empty() || dst->empty()) continue;
      GraphEdge edge;
      edge.id = fmt::format("ast-edge:{}:{}:{}->{}", project_id, pos, *src, *dst);
      edge.src_id = node_id(*src);
      edge.dst_id = node_id(*dst);
      edge.rel_type = GraphRelType::RelatesTo;
      edge.weight = 1.0;
      edge.feedback_score = 0.0;
      edge.valid_from = now;
      edge.recorded_at = now;
      if (auto ok = upsert_graph_edges(store, std::move(edge)); !ok) return fail(ok.error());
      ++edges_written;
    }
  }
  return {};
}

}  // namespace zorv::storage
