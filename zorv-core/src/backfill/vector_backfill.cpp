/*
 * Embeds the chunks that lack a vector for the configured model and stores the results, one
 * database after the other. A configuration without models and a power pause are both answered
 * before an embedder or a store is touched. Otherwise each round lists a batch, embeds it, writes
 * it and reports the new counts. No position is kept between rounds: stored chunks drop out of the
 * next listing, so a run that was cut short continues when a new one starts.
 */
#include "backfill/vector_backfill.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "models/embedder/embedder.hpp"
#include "storage/common_ops.hpp"
#include "util/utf8.hpp"

namespace zorv::backfill {

// The back-fill works on the stores throughout.
using namespace zorv::storage;

namespace fs = std::filesystem;

namespace {

struct Target {
  std::string label;
  storage::StorePtr store;
};

VectorBackfillReport make_report(std::string label, std::uint64_t written, std::uint64_t vectors,
                                 std::uint64_t chunks) {
  VectorBackfillReport r;
  r.db_label = std::move(label);
  r.vectors_written_this_run = written;
  r.total_vectors = vectors;
  r.total_chunks = chunks;
  return r;
}

// A failed or negative count becomes 0, so trouble with counting affects only the progress figures
// and does not stop the run.
std::uint64_t count_or_zero(const Result<std::int64_t>& count) {
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

}  // namespace

json::Value vector_backfill_report_json(const VectorBackfillReport& r) {
  return record_kit::write_record_ordered(r);
}

// Vectors are listed as missing and stored under this id, so changing its format makes the
// existing ones count as missing.
std::string embed_model_id(const models::ModelConfig& config) {
  if (std::holds_alternative<models::InstantLight>(config.mode)) return "instant_light:fts5";
  if (const auto* api = std::get_if<models::ApiModelConfig>(&config.mode)) {
    return "api:" + api->embed_model;
  }
  const auto& local = std::get<models::LocalModelConfig>(config.mode);
  if (local.embed_path) {
    // The last name of the path; a path ending in a separator names its last folder.
    fs::path p = *local.embed_path;
    // "/models/bge/" has no last name, so its parent "/models/bge" is used and gives "local:bge".
    // The root "/" is left alone, has no name and ends as "local:unset".
    if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p.root_path()) {
      p = p.parent_path();
    }
    const std::string name = p.filename().native();
    if (!name.empty() && name != "." && name != ".." && util::is_valid_utf8(name)) {
      return "local:" + name;
    }
  }
  return "local:unset";
}

// Failures come back in two forms. A missing embedder or a store error is an error result, while a
// failed embedding is a normal report with `error` set, which the observer sees too.
Result<VectorBackfillReport> run_vector_backfill(storage::DbRouter& router,
                                                 models::ModelConfig config,
                                                 const policy::PowerStatus& power,
                                                 std::string_view agent_id, std::stop_token cancel,
                                                 const BackfillObserver& observer) {
  auto observe = [&](const VectorBackfillReport& r) {
    if (observer) observer(r);
  };

  if (std::holds_alternative<models::InstantLight>(config.mode)) {
    VectorBackfillReport r = make_report("all", 0, 0, 0);
    r.completed = true;
    r.skipped_tier0 = true;
    observe(r);
    return r;
  }
  if (power.pause_backfill_now) {
    VectorBackfillReport r = make_report("all", 0, 0, 0);
    r.paused_on_battery = true;
    observe(r);
    return r;
  }

  auto embedder = models::new_embedder(config);
  if (!embedder) return fail(embedder.error());
  const std::string model_id = embed_model_id(config);

  std::vector<Target> targets;
  // A store that cannot be had is left out, and the other one is still worked on.
  if (auto shared = router.get_shared_store()) targets.push_back({"shared.db", (*shared)->store});
  if (auto agent = router.get_agent_store(agent_id)) {
    targets.push_back({std::string(agent_id) + ".db", (*agent)->store});
  }

  // A setting of 0 becomes 1, as an empty batch would look like a finished database; 2000 becomes
  // 512.
  const std::uint64_t batch_size = std::clamp<std::uint64_t>(power.backfill_batch_size, 1, 512);
  std::uint64_t written = 0;
  std::uint64_t last_vectors = 0;
  std::uint64_t last_chunks = 0;
  for (const Target& target : targets) {
    if (cancel.stop_requested()) break;
    while (!cancel.stop_requested()) {
      auto rows = list_chunks_missing_vectors(*target.store, model_id, batch_size);
      if (!rows) return fail(rows.error());
      if (rows->empty()) break;

      std::vector<std::string> texts;
      texts.reserve(rows->size());
      for (const auto& row : *rows) texts.push_back(row.content);
      auto vectors = models::embed_texts(*embedder, texts);
      if (!vectors) {
        VectorBackfillReport r = make_report(target.label, written, last_vectors, last_chunks);
        r.error = vectors.error().message();
        observe(r);
        return r;
      }
      if (!vectors->has_value()) break;  // no embedding model: nothing to add here

      std::vector<ChunkVectorUpdate> updates;
      // Guards against an embedder that returns fewer vectors than texts: with 8 rows and 6
      // vectors, the last 2 rows stay missing for a later listing.
      const std::size_t pairs = std::min(rows->size(), (*vectors)->size());
      updates.reserve(pairs);
      for (std::size_t i = 0; i < pairs; ++i) {
        // Moving out of the row is fine because the texts were copied and the next round lists
        // fresh rows.
        MissingVectorChunk& row = (*rows)[i];
        updates.push_back({std::move(row.agent_id), std::move(row.project_id),
                           std::move(row.content_hash), row.rowid, std::move((**vectors)[i])});
      }
      auto done = upsert_chunk_vector(*target.store, model_id, std::move(updates));
      if (!done) return fail(done.error());
      written += *done;

      // Kept outside the loops because the error report and the final summary reuse the latest
      // figures.
      last_vectors = count_or_zero(count_vectors(*target.store));
      last_chunks = count_or_zero(count_chunks(*target.store));
      observe(make_report(target.label, written, last_vectors, last_chunks));

      // A batch that stores nothing would be listed again unchanged: leave this database.
      if (*done == 0) break;
      if (power.backfill_pause_ms > 0) {
        // The sleep is not interrupted by a cancellation, which is noticed when the pause ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(power.backfill_pause_ms));
      }
    }
  }

  VectorBackfillReport summary = make_report("all", written, last_vectors, last_chunks);
  // Read at the very end, so a stop request that arrives during the last batch also marks the run
  // as not completed.
  summary.completed = !cancel.stop_requested();
  observe(summary);
  return summary;
}

}  // namespace zorv::backfill
