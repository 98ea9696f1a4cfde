#pragma once

#include <optional>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostic_records.hpp"
#include "diagnostics/model_config_view.hpp"
#include "error/core_error.hpp"
#include "storage/db_router.hpp"
#include "storage/schema.hpp"

namespace zorv::diagnostics {

// The sanity pair: every query keyword occurs in the first document, none in the second.
inline constexpr std::string_view kRerankSanityQuery =
    "sqlite vector index embedding cosine search";
inline constexpr std::string_view kRerankRelevantDoc =
    "A sqlite vector index answers each embedding search by cosine distance in memory.";
inline constexpr std::string_view kRerankIrrelevantDoc =
    "Sourdough bread baking requires flour, water, salt, and fermentation.";

// Document positions, best first.
using RerankFn = std::function<Result<std::vector<std::uint64_t>>(
    const ModelConfigView& config, std::string_view query, const std::vector<std::string>& docs)>;

// Ranks by the number of distinct query words a document holds (ties keep their order): the
// ranking every reranker falls back to.
Result<std::vector<std::uint64_t>> lexical_rerank(const ModelConfigView& config,
                                                  std::string_view query,
                                                  const std::vector<std::string>& docs);

// SQLite 3.54 or later.
bool sqlite_version_ok(std::string_view version);
bool vec_version_ok(std::string_view version);
// WAL (any case), a 5000 ms busy time-out and foreign keys on.
bool wal_settings_ok(const storage::DbHealth& health);

// What the check observed; the finding follows from it alone.
struct StorageRagObservation {
  storage::DbHealth health;
  std::optional<std::string> model_issue;
  bool rerank_passed = true;
  std::uint64_t chunks = 0;
  std::uint64_t vecs = 0;
  std::string mode_debug;
};

// `write_blocker`: why the home's file system takes no writes, when it does not (a full disk,
// a read-only home), said in place of the store's own words.
DiagnosticCheck storage_open_failed(const CoreError& error,
                                    const std::optional<std::string>& write_blocker = {});
DiagnosticCheck storage_query_failed(const CoreError& error);
DiagnosticCheck storage_rag_finding(const StorageRagObservation& observed);

// Opens the shared database, reads its health row and counts, checks the model configuration
// and, in deep mode, the reranker's sanity pair. Never fails.
DiagnosticCheck check_storage_rag(storage::DbRouter* db, const ModelConfigView& model, bool deep,
                                  const RerankFn& rerank);

}  // namespace zorv::diagnostics
