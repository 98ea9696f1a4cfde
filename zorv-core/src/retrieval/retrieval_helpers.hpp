/*
 * Free functions and small value structs, with no object that keeps state between calls, so each
 * step gets what it needs as arguments and hands back a value. What the git, handoff, graph and
 * index steps found is gathered by pointer in BriefInputs, which render_context_brief turns into
 * one string; enforce_citation_contract takes a brief and a set of keys and returns a new string.
 * Scope resolution is the one step that can return an error; several others report absence with an
 * empty optional.
 */
#pragma once

// Building blocks of context retrieval: project context from git and the handoff file, query
// words, scope and budget rules, the confidence value, snippet citations and the brief.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "mcp_servers/chain_types.hpp"
#include "retrieval/retrieval_records.hpp"
#include "retrieval/snippet_verifier.hpp"
#include "storage/db_router.hpp"
#include "storage/graph/bitemporal_graph.hpp"

namespace zorv::retrieval {

using mcp_servers::McpChainStage;

// A git call that takes longer is treated as a failed one.
inline constexpr std::chrono::milliseconds kGitTimeout{5'000};

// An empty optional carries no cause, so a caller cannot tell a timed-out git call from another
// failure.
std::optional<std::string> read_git_branch(const std::filesystem::path& root);
std::optional<std::string> read_handoff_capsule(const std::filesystem::path& root);
std::string truncate_to_tokens(std::string_view text, std::uint64_t max_tokens);
std::optional<GitDelta> compute_git_delta(const std::filesystem::path& root,
                                          const std::string& branch,
                                          const std::optional<std::string>& stored_head);

// The pieces of a skill name between its "-" characters.
std::vector<std::string> split_on_dash(std::string_view name);

bool is_recall_intent(std::string_view query);
std::vector<std::string> split_query_terms(std::string_view text);
std::vector<std::string> word_tokens(std::string_view text);

// The caller's id comes separately because AgentScope holds ids only for Kind::specific;
// Kind::current does not say which agent it means.
Result<std::vector<std::string>> resolve_agent_scope(const storage::DbRouter& router,
                                                     std::string_view caller,
                                                     const AgentScope& scope);

struct ScopeWeight {
  std::string label;
  double weight = 1.0;
};
ScopeWeight scope_weight(std::string_view doc_path, std::string_view hit_project_id,
                         std::string_view project_id, const std::optional<std::string>& branch);

// Works on the caller's vectors in place, so do not keep iterators or references to their elements
// across the call.
void dedupe_graph_by_id(std::vector<storage::GraphNode>& nodes,
                        std::vector<storage::GraphEdge>& edges);
std::vector<ImpactNode> collect_impact_radius(const std::vector<storage::GraphNode>& nodes,
                                              const std::vector<storage::GraphEdge>& edges,
                                              const std::vector<std::string>& seeds,
                                              std::uint64_t hop_limit);

// The last three parameters are all doubles, so swapped arguments still compile; check their order
// at every call.
double lexical_overlap_score(const std::vector<std::string>& terms, std::string_view content,
                             std::string_view doc_path, double fused_score, double relevance,
                             double graph_boost);

// The two shares are percentages and start at an even split: of a 700-token budget, each side
// would get 350. The struct does not enforce a sum of 100.
struct BudgetSplit {
  std::uint64_t memory_pct = 50;
  std::uint64_t rag_pct = 50;
  std::string label;
};
BudgetSplit resolve_budget_split(BudgetProfile profile, std::string_view query);

SnippetLocation locate_snippet_line(std::string_view doc_path, std::string_view snippet,
                                    const std::filesystem::path& home,
                                    const std::optional<std::filesystem::path>& project_root);
std::string format_provenance_id(std::string_view id, std::string_view doc_path,
                                 std::optional<std::uint64_t> line);

// Owns nothing: the pointers and the status view must stay valid until rendering ends. Fields that
// point to an optional have two empty states, a null pointer and a pointer to an empty optional.
struct BriefInputs {
  bool isolated = false;
  const std::optional<std::string>* active_branch = nullptr;
  std::string_view status;
  const std::optional<std::string>* session_capsule = nullptr;
  const std::optional<GitDelta>* git_delta = nullptr;
  const std::vector<CtxHit>* hits = nullptr;
  const std::vector<ImpactNode>* impact_radius = nullptr;
  const std::vector<SkillIndexMatch>* matched_skills = nullptr;
  const std::vector<McpIndexMatch>* matched_mcps = nullptr;
  const std::vector<std::string>* avoid_repeating = nullptr;
};
std::string render_context_brief(const BriefInputs& in);
std::string enforce_citation_contract(std::string_view brief,
                                      const std::unordered_set<std::string>& keys);

std::optional<SkillGateProposal> build_skill_gate(std::string_view query,
                                                  const std::vector<SkillIndexMatch>& skills);

std::vector<std::string> format_recommended_mcp_chain(const std::vector<McpChainStage>& stages);

// These literals live for the whole run, so BriefInputs::status can view one without a copy.
inline constexpr std::string_view kStatusVerified = "STATUS: VERIFIED";
inline constexpr std::string_view kStatusAmbiguous = "STATUS: AMBIGUOUS — TRUTH_LOOKUP RECOMMENDED";
inline constexpr std::string_view kStatusUnverified =
    "STATUS: UNVERIFIED — NO PRIMARY SOURCE FOUND";

}  // namespace zorv::retrieval
