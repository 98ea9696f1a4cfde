/*
 * Checks the shared database, the model configuration and the reranker, and reports them as one
 * finding. check_storage_rag opens the store, reads its health, and gathers everything into an
 * observation that storage_rag_finding judges without further access to the database. A store that
 * does not open or a health query that fails ends the check early with a finding of its own. The
 * chunk and vector counts are only shown in the pass text and do not affect the status. The
 * lexical ranking here needs no model.
 */
#include "diagnostics/storage_rag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <numeric>
#include <set>
#include <utility>

#include "diagnostics/debug_form.hpp"
#include "platform/machine_info.hpp"
#include "storage/common_ops.hpp"
#include "util/text.hpp"

namespace zorv::diagnostics {

namespace {

constexpr std::string_view kId = "storage_rag_health";
constexpr std::string_view kComponent = "storage_rag";
// Compared for equality, so a time-out of 10000 ms fails as well.
constexpr std::int64_t kExpectedBusyTimeoutMs = 5000;
constexpr std::uint32_t kMinSqliteMinor = 54;

DiagnosticCheck finding(std::string_view status, std::string symptom, std::string root_cause,
                        std::string fix, bool auto_fixable) {
  return DiagnosticCheck{std::string(kId),   std::string(kComponent), std::string(status),
                         std::move(symptom), std::move(root_cause),   std::move(fix),
                         auto_fixable};
}

// Splits text into a set of lower-case words, so `Flour, water, flour` gives flour and water.
// Bytes from 0x80 up count as word characters, which keeps UTF-8 letters outside ASCII from ending
// a word.
std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::string current;
  for (const char c : text) {
    // std::isalnum and std::tolower are undefined for negative values other than EOF, which a
    // plain char may hold.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80) {
      current += static_cast<char>(std::tolower(u));
    } else if (!current.empty()) {
      out.insert(std::exchange(current, {}));
    }
  }
  // A word that ends the text has no separator after it to store it.
  if (!current.empty()) out.insert(current);
  return out;
}

// A count that cannot be read shows as none.
std::uint64_t count_or_zero(const Result<std::int64_t>& count) {
  // A negative count becomes 0 as well; the cast alone would turn -1 into a huge number.
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

// Passes only when the relevant document, at position 0, is ranked first; no reranker, an error or
// an empty ranking fails. With lexical_rerank the relevant text holds all six query words and the
// other none, so the order is 0, 1.
bool rerank_sanity(const ModelConfigView& model, const RerankFn& rerank) {
  if (!rerank) return false;
  const std::vector<std::string> docs = {std::string(kRerankRelevantDoc),
                                         std::string(kRerankIrrelevantDoc)};
  auto ranked = rerank(model, kRerankSanityQuery, docs);
  return ranked && !ranked->empty() && ranked->front() == 0;
}

}  // namespace

Result<std::vector<std::uint64_t>> lexical_rerank(const ModelConfigView&, std::string_view query,
                                                  const std::vector<std::string>& docs) {
  const auto terms = words(query);
  std::vector<std::size_t> hits(docs.size(), 0);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    for (const auto& w : words(docs[i])) hits[i] += terms.contains(w) ? 1 : 0;
  }
  std::vector<std::uint64_t> order(docs.size());
  std::iota(order.begin(), order.end(), 0);
  // Hits of 1, 3, 1 give the order 1, 0, 2: the stable sort keeps document 0 ahead of document 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return hits[a] > hits[b]; });
  return order;
}

// Compares numbers, not text: `3.9.1` fails because 9 is below 54. Parsing stops at the first part
// that is not wholly digits, so `3.54beta` leaves only the 3 and fails for want of a minor number,
// as a bare `4` does.
bool sqlite_version_ok(std::string_view version) {
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    const auto part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) break;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return false;
  return parts[0] >= 4 || (parts[0] == 3 && parts[1] >= kMinSqliteMinor);
}

bool vec_version_ok(std::string_view version) {
  return version.starts_with('v');
}

bool wal_settings_ok(const storage::DbHealth& health) {
  return util::ascii_lower(health.journal_mode) == "wal" &&
         health.busy_timeout == kExpectedBusyTimeoutMs && health.foreign_keys == 1;
}

// The finding is marked auto-fixable only without a write blocker, where `zorv init` is the
// advice; with one, space or write access has to be restored first.
DiagnosticCheck storage_open_failed(const CoreError& error,
                                    const std::optional<std::string>& write_blocker) {
  // A full disk or a read-only home is said in the system's words: the store's own ("disk I/O
  // error", "attempt to write a readonly database") do not name it.
  if (write_blocker) {
    return finding(
        kFail, fmt::format("Failed to open shared.db: {} ({})", error.message(), *write_blocker),
        fmt::format("The home's file system takes no writes: {}.", *write_blocker),
        "Free space on the home's file system (or make it writable again), then run `zorv "
        "doctor` again; nothing stored is lost.",
        false);
  }
  return finding(kFail, fmt::format("Failed to open shared.db: {}", error.message()),
                 "Zorv data layout uninitialized or inaccessible.",
                 "Run `zorv init` to initialize ~/.zorv/.", true);
}

DiagnosticCheck storage_query_failed(const CoreError& error) {
  return finding(kFail, fmt::format("Shared DB health query failed: {}", error.message()),
                 "SQLite database corruption or lock timeout.",
                 "Run `zorv doctor` and `zorv rebuild-index`.", false);
}

DiagnosticCheck storage_rag_finding(const StorageRagObservation& o) {
  const bool sqlite_ok = sqlite_version_ok(o.health.sqlite_version);
  const bool vec_ok = vec_version_ok(o.health.vec_version);
  const bool wal_ok = wal_settings_ok(o.health);
  if (sqlite_ok && vec_ok && wal_ok && !o.model_issue && o.rerank_passed) {
    return finding(kPass,
                   fmt::format("SQLite {} + sqlite-vec {} ({}, chunks={}, vecs={}, mode={}, "
                               "reranker_ok={}).",
                               o.health.sqlite_version, o.health.vec_version, o.health.journal_mode,
                               o.chunks, o.vecs, o.mode_debug, o.rerank_passed),
                   "Database pragmas, FTS5/vec extension, and model config are healthy.",
                   "No action required.", false);
  }
  return finding(
      o.model_issue ? kWarn : kFail,
      fmt::format("Storage/RAG issue: sqlite_ok={}, vec_ok={}, wal_ok={}, "
                  "rerank_passed={}, model_issue={}",
                  sqlite_ok, vec_ok, wal_ok, o.rerank_passed, debug_option(o.model_issue)),
      "SQLite pragma/extension mismatch or missing model artifact.",
      "Run `zorv init` and `zorv rebuild-index`, or check ~/.zorv/models.json.", false);
}

DiagnosticCheck check_storage_rag(storage::DbRouter* db, const ModelConfigView& model, bool deep,
                                  const RerankFn& rerank) {
  if (db == nullptr) return storage_open_failed(CoreError::internal("database router unavailable"));
  auto shared = db->get_shared_store();
  if (!shared) {
    return storage_open_failed(shared.error(),
                               platform::file_system_write_blocker(db->home().root()));
  }
  // This reference borrows from `shared`, which has to stay alive for the queries below.
  const auto& store = *(*shared)->store;
  auto health = storage::db_health(store);
  if (!health) return storage_query_failed(health.error());

  StorageRagObservation observed;
  observed.health = std::move(*health);
  observed.model_issue = model_issue(model);
  // Outside deep mode the reranker is not called and counts as passed, so a pass text then shows
  // reranker_ok=true.
  observed.rerank_passed = !deep || rerank_sanity(model, rerank);
  observed.chunks = count_or_zero(storage::count_chunks(store));
  observed.vecs = count_or_zero(storage::count_vectors(store));
  observed.mode_debug = model.mode_debug;
  return storage_rag_finding(observed);
}

}  // namespace zorv::diagnostics
