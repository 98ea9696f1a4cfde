#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "models/model_config.hpp"
#include "policy/power_policy.hpp"
#include "record_kit/record.hpp"
#include "storage/db_router.hpp"
#include "util/json.hpp"

// Adds the missing or stale vectors of chunks in the background, batch by batch: first in
// shared.db, then in one agent database.
namespace zorv::backfill {

struct VectorBackfillReport {
  std::string db_label;  // "shared.db", "<agent>.db" or "all"
  std::uint64_t vectors_written_this_run = 0;
  std::uint64_t total_vectors = 0;
  std::uint64_t total_chunks = 0;
  bool completed = false;
  bool paused_on_battery = false;
  bool skipped_tier0 = false;
  std::optional<std::string> error;

  friend bool operator==(const VectorBackfillReport&, const VectorBackfillReport&) = default;
};

// Sees a copy of every report a run builds, in order; cannot stop the run.
using BackfillObserver = std::function<void(const VectorBackfillReport&)>;

json::Value vector_backfill_report_json(const VectorBackfillReport& report);

// The model id stored with every vector: "instant_light:fts5", "api:<embed model>",
// "local:<last name of embed_path>" or "local:unset".
std::string embed_model_id(const models::ModelConfig& config);

// Paced by `power`, the caller's reading of the power policy (`saved_power_status`): nothing is
// added while it says to pause, and its batch size and pause between batches hold for the run.
// Cancellation is read before each database and each batch; a started batch always finishes.
Result<VectorBackfillReport> run_vector_backfill(storage::DbRouter& router,
                                                 models::ModelConfig config,
                                                 const policy::PowerStatus& power,
                                                 std::string_view agent_id, std::stop_token cancel,
                                                 const BackfillObserver& observer);

}  // namespace zorv::backfill

namespace zorv::record_kit {

// The report's JSON form: the scheduler's and the window's progress events and the command's
// answer; `error` is null when there is none.
ZORV_RECORD(backfill::VectorBackfillReport, "VectorBackfillReport",
            required("db_label", &R::db_label),
            required("vectors_written_this_run", &R::vectors_written_this_run),
            required("total_vectors", &R::total_vectors),
            required("total_chunks", &R::total_chunks), required("completed", &R::completed),
            required("paused_on_battery", &R::paused_on_battery),
            required("skipped_tier0", &R::skipped_tier0), optional("error", &R::error));

}  // namespace zorv::record_kit
