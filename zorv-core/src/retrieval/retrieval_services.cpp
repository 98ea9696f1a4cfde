/*
 * Supplies the stock implementations behind the retrieval interfaces and bundles them into one set
 * of services, and separately builds the fallback routing policy. The adapter classes hold no
 * state: what they need comes in with each call, and they pass it to the storage, ranking,
 * planning or catalog functions, handing errors back as results where the interface has room for
 * them. Skills and learning are not built here but taken from the caller. The routing policy
 * depends only on its two arguments and touches no store.
 */
#include "retrieval/retrieval_services.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "mcp_servers/mcp_combiner.hpp"
#include "projects/catalog.hpp"
#include "storage/shared_db.hpp"
#include "storage/sqlite.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zorv::retrieval {
namespace {

// The first two methods read graph data from the stores; the third ranks over ids and edges the
// caller already holds, so it needs no store.
class StoredGraph final : public GraphService {
 public:
  Result<storage::GraphWindow> graph_window(const storage::SqliteStore& primary,
                                            const storage::SqliteStore* shared,
                                            const std::string& valid_at,
                                            const std::string& known_at,
                                            const storage::GraphWindowQuery& query) override {
    return storage::read_graph_window(primary, shared, valid_at, known_at, query);
  }
  Result<storage::GraphSnapshot> graph_neighbourhood(
      const storage::SqliteStore& primary, const storage::SqliteStore* shared,
      const std::string& valid_at, const std::string& known_at,
      const std::vector<std::string>& seeds, std::size_t hops,
      const std::unordered_set<std::string>& superseded) override {
    return storage::read_graph_neighbourhood(primary, shared, valid_at, known_at, seeds, hops,
                                             superseded);
  }
  // The result holds positions in `ids`, so the caller must map them back with the same sequence
  // in the same order. The ids are views: their strings must stay alive for the whole call.
  std::vector<RankedPosition> personalized_pagerank(std::span<const std::string_view> ids,
                                                    const std::vector<storage::GraphEdge>& edges,
                                                    const PprSeeds& seeds,
                                                    const PageRankSettings& settings) override {
    return retrieval::personalized_pagerank_positions(ids, edges, seeds, settings);
  }
};

// Stands in where no import is wanted: the budget and router are ignored, and callers need no null
// check before the call.
class NoChatImport final : public ChatImportService {
 public:
  void sync_agent_chats(std::uint64_t, storage::DbRouter&) override {}
};

// The chain planner with the health check off: retrieval only reads the agents' files, and
// keeps only the plan's stages.
class PlannedChain final : public ChainPlanner {
 public:
  Result<std::vector<McpChainStage>> build_mcp_chain_plan(const core::HomeLayout& home,
                                                          std::string_view goal) override {
    return mcp_servers::build_mcp_chain_stages(home, goal);
  }
};

// A template so that both catalog readers below share one conversion. The rows are taken by value,
// which lets their strings be moved out.
template <class Rows>
Result<std::vector<ProjectCatalogEntry>> catalog_entries(Rows rows) {
  // The error must leave before the rows are dereferenced. An empty catalog is no error and gives
  // an empty list.
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectCatalogEntry> out;
  out.reserve(rows->size());
  // The three fields are all strings filled by position, so a changed order would still compile.
  // Row order is kept.
  for (auto& r : *rows)
    out.push_back({std::move(r.project_id), std::move(r.privacy_tier), std::move(r.root_path)});
  return out;
}

// The project catalog of the shared database: through the shared store's readers when the
// call has it open, else on a connection of its own.
class SharedDbCatalog final : public ProjectCatalogService {
 public:
  Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
      const core::HomeLayout& home) override {
    // The `projects::` prefix is needed: without it the name would find this class's own member
    // functions.
    return catalog_entries(projects::list_project_catalog(home, std::nullopt));
  }
  std::vector<ProjectFtsHit> search_project_catalog_fts(const core::HomeLayout& home,
                                                        std::string_view query,
                                                        std::size_t limit) override {
    return projects::search_project_catalog_fts(home, query, static_cast<std::int64_t>(limit));
  }
  // Without this override the base class would fall back to the form above, which does not use the
  // open store.
  Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
      const core::HomeLayout& /*home*/, const storage::SqliteStore& shared) override {
    return catalog_entries(projects::list_project_catalog(shared, std::nullopt));
  }
  std::vector<ProjectFtsHit> search_project_catalog_fts(const core::HomeLayout& /*home*/,
                                                        const storage::SqliteStore& shared,
                                                        std::string_view query,
                                                        std::size_t limit) override {
    return projects::search_project_catalog_fts(shared, query, static_cast<std::int64_t>(limit));
  }
};

}  // namespace

// The result is filled by position in the struct's field order, which differs from the parameter
// order. Both pointers are stored as given, so a null one stays null.
RetrievalServices default_retrieval_services(std::shared_ptr<SkillsService> skills,
                                             std::shared_ptr<LearningService> learning) {
  return {std::make_shared<StoredGraph>(),
          std::make_shared<NoChatImport>(),
          std::move(learning),
          std::make_shared<PlannedChain>(),
          std::move(skills),
          std::make_shared<SharedDbCatalog>()};
}

RoutingPolicy default_routing_policy(std::string_view query,
                                     const std::vector<std::string>& pinned_servers) {
  RoutingPolicy p;
  // The default rules are string views, and `emplace_back` allows the explicit conversion to a
  // string that `push_back` would refuse.
  p.do_not_rules.emplace_back(kDefaultDoNotRule);
  p.do_rules.emplace_back(kDefaultDoRule);
  const auto q = util::ascii_lower(query);
  bool stitch = false, comfy = false;
  // Names must match whole, apart from ASCII case: "ComfyUI" counts, "comfyui-local" does not.
  // Each flag keeps an earlier match as the loop goes on.
  for (const auto& s : pinned_servers) {
    const auto name = util::ascii_lower(s);
    stitch = stitch || name == "stitch";
    comfy = comfy || name == "comfyui";
  }
  if (util::contains_any(q, {"ui", "screen", "page", "mockup", "design"}) || stitch) {
    p.tool_routing_rules.emplace_back(
        "DO use Stitch MCP for app/web UI screen layout & interactive prototypes before writing "
        "CSS/HTML markup.");
  }
  // The routing blocks are independent and add up: "Render a video" gets this rule and then the
  // media digest rule below.
  if (util::contains_any(q, {"art", "video", "image", "render", "3d"}) || comfy) {
    p.tool_routing_rules.emplace_back(
        "DO route image/video generation & renders to ComfyUI MCP (or Blender MCP for 3D "
        "scenes), reserving Gemini quick image checks for rapid visual drafts.");
  }
  if (util::contains_any(q, {"video", "screenshot", "png", "mp4"})) {
    p.tool_routing_rules.emplace_back(
        "DO call zorv:tool_digest_media on local images/videos before passing raw media to the "
        "main model so token usage stays tiny.");
  }
  // Only tool-routing rules count here, not the two defaults added above. "fix the parser" with
  // nothing pinned matches no block and gets this general rule, so the list is never empty.
  if (p.tool_routing_rules.empty()) {
    p.tool_routing_rules.emplace_back(
        "DO pick the specialized MCP cleanly: Stitch MCP for UI screens, ComfyUI MCP for "
        "art/media assets, Gemini for quick visual drafts, and zorv:tool_compress_context for "
        "large logs.");
  }
  return p;
}

}  // namespace zorv::retrieval
