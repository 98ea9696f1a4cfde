#pragma once

// What retrieval asks of the subsystems around it: the knowledge graph, chat import, learned
// lessons and suggestions, chain planning, skills and the project catalog. Each is an interface
// so those subsystems can plug in; the defaults behave as on a fresh home.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "mcp_servers/chain_types.hpp"
#include "retrieval/ppr.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/retrieval_records.hpp"
#include "storage/db_router.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/graph/graph_window.hpp"

namespace zorv::retrieval {

using mcp_servers::ExternalSkillEntry;
using mcp_servers::SkillsService;

// The graph service ranks with the settings and result records of the built-in PageRank.
using PageRankSettings = PprConfig;

class GraphService {
 public:
  virtual ~GraphService() = default;
  // What ranking can reach from the query's seeds in the call's stores (shared: none when
  // absent), valid at `valid_at` and known at `known_at`.
  virtual Result<storage::GraphWindow> graph_window(const storage::SqliteStore& primary,
                                                    const storage::SqliteStore* shared,
                                                    const std::string& valid_at,
                                                    const std::string& known_at,
                                                    const storage::GraphWindowQuery& query) = 0;
  // The code impact radius's part of the same graph: `hops` edges around the seeds.
  virtual Result<storage::GraphSnapshot> graph_neighbourhood(
      const storage::SqliteStore& primary, const storage::SqliteStore* shared,
      const std::string& valid_at, const std::string& known_at,
      const std::vector<std::string>& seeds, std::size_t hops,
      const std::unordered_set<std::string>& superseded) = 0;
  // Best first, as positions in `ids` (one per node, in the window's order).
  virtual std::vector<RankedPosition> personalized_pagerank(
      std::span<const std::string_view> ids, const std::vector<storage::GraphEdge>& edges,
      const PprSeeds& seeds, const PageRankSettings& settings) = 0;
};

class ChatImportService {
 public:
  virtual ~ChatImportService() = default;
  // Imports fresh transcripts within the budget; the outcome is the importer's business.
  virtual void sync_agent_chats(std::uint64_t budget_ms, storage::DbRouter& router) = 0;
};

struct RoutingPolicy {
  std::vector<std::string> do_rules;
  std::vector<std::string> do_not_rules;
  std::vector<std::string> tool_routing_rules;
};

class LearningService {
 public:
  virtual ~LearningService() = default;
  // The lessons most relevant to the query as the lines a brief lists under what not to
  // repeat: "[archetype] title -> prevention rule", best first.
  virtual std::vector<std::string> lessons_to_avoid(const core::HomeLayout& home,
                                                    std::string_view query, std::size_t limit,
                                                    std::uint64_t token_budget) = 0;
  virtual std::vector<ImprovementSuggestion> relevant_suggestions_for_query(
      const core::HomeLayout& home, const std::optional<std::filesystem::path>& project_root,
      std::string_view query, std::size_t limit, bool record) = 0;
  virtual std::string render_suggestion_footer(
      const std::vector<ImprovementSuggestion>& suggestions) = 0;
  virtual RoutingPolicy compile_routing_policy(const core::HomeLayout& home,
                                               std::string_view query) = 0;
};

class ChainPlanner {
 public:
  virtual ~ChainPlanner() = default;
  virtual Result<std::vector<McpChainStage>> build_mcp_chain_plan(const core::HomeLayout& home,
                                                                  std::string_view goal) = 0;
};

struct ProjectCatalogEntry {
  std::string project_id;
  std::string privacy_tier;
  std::string root_path;  // chunks name the project by this root's key (`core::project_key`)
};

class ProjectCatalogService {
 public:
  virtual ~ProjectCatalogService() = default;
  virtual Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
      const core::HomeLayout& home) = 0;
  virtual std::vector<ProjectFtsHit> search_project_catalog_fts(const core::HomeLayout& home,
                                                                std::string_view query,
                                                                std::size_t limit) = 0;
  // The same, for a call that holds the home's shared store open: a catalog may read it
  // there instead of opening the file again. Unless overridden, the forms above answer.
  virtual Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
      const core::HomeLayout& home, const storage::SqliteStore& /*shared*/) {
    return list_project_catalog(home);
  }
  virtual std::vector<ProjectFtsHit> search_project_catalog_fts(
      const core::HomeLayout& home, const storage::SqliteStore& /*shared*/, std::string_view query,
      std::size_t limit) {
    return search_project_catalog_fts(home, query, limit);
  }
};

struct RetrievalServices {
  std::shared_ptr<GraphService> graph;
  std::shared_ptr<ChatImportService> chat_import;
  std::shared_ptr<LearningService> learning;
  std::shared_ptr<ChainPlanner> chain_planner;
  std::shared_ptr<SkillsService> skills;
  std::shared_ptr<ProjectCatalogService> projects;
};

// The program's own services; the skills engine supplies `skills` and the learning loop
// `learning`.
RetrievalServices default_retrieval_services(std::shared_ptr<SkillsService> skills,
                                             std::shared_ptr<LearningService> learning);

// Texts of the routing policy that hold when no lesson supplies a rule.
inline constexpr std::string_view kDefaultDoNotRule =
    "DO NOT run git commit or git push silently unless the user explicitly invokes /Git-Push.";
inline constexpr std::string_view kDefaultDoRule =
    "DO verify builds, tests, file symbols, and live UI state empirically before claiming "
    "completion.";

// The routing policy of a home without lessons: the default rules and the tool-routing rules
// of the query and the pinned servers (compared in lower case).
RoutingPolicy default_routing_policy(std::string_view query,
                                     const std::vector<std::string>& pinned_servers);

}  // namespace zorv::retrieval
