#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "truth_engine/docs_mcp_client.hpp"
#include "truth_engine/truth_records.hpp"

namespace zorv::truth_engine {

inline constexpr std::string_view kVerifiedLocal = "STATUS: VERIFIED — LOCAL PINNED CORPUS";
inline constexpr std::string_view kVerifiedContext7 = "STATUS: VERIFIED — CONTEXT7 PINNED DOCS";
inline constexpr std::string_view kVerifiedTier1 = "STATUS: VERIFIED — TIER-1 OFFICIAL DOCS";
inline constexpr std::string_view kContradicted = "STATUS: CONTRADICTED — PRIMARY SOURCE DISAGREES";
inline constexpr std::string_view kUnverified = "STATUS: UNVERIFIED — NO PRIMARY SOURCE FOUND";
inline constexpr std::string_view kContractWarning =
    "Strict Citation Contract stripped uncited truth claim";

inline constexpr std::chrono::seconds kTier1Timeout{10};
inline constexpr std::chrono::seconds kDocsToolTimeout{12};

// What the tool handler hands the engine besides the arguments.
struct TruthEnvironment {
  core::HomeLayout home{std::filesystem::path()};
  storage::DbRouter* router = nullptr;
  std::optional<std::filesystem::path> project_root;
  // The documentation server through the MCP client pool; absent, the server is skipped.
  std::shared_ptr<DocsMcpClient> docs_client;
};

Result<TruthLookupResult> run_truth_lookup(const TruthEnvironment& env,
                                           const TruthLookupParams& params);

// A keyword judge: no model, the same verdict for the same texts.
PremiseCheck judge_claim_against_text(std::string_view claim, std::string_view source);
TruthLookupResult verify_claim_against_corpus(std::string_view claim,
                                              const std::optional<std::string>& library,
                                              const std::vector<storage::ChunkSearchHit>& corpus,
                                              bool isolated, std::vector<std::string> warnings);
TruthLookupResult unverified_truth_result(std::string_view text,
                                          const std::optional<std::string>& library,
                                          std::vector<std::string> warnings);
// Downgrades an asserting result that lacks citations, sources or a wrapped summary.
TruthLookupResult strip_uncited_truth_claims(TruthLookupResult result);

}  // namespace zorv::truth_engine
