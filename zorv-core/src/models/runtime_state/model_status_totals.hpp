#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>

#include "models/live_model_config.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "record_kit/record.hpp"
#include "storage/db_router.hpp"

namespace zorv::models {

// The live model status with the memory totals of the shared database and the built-in
// agent's, as the model status tool, the dashboard and the window report them.
struct ModelStatusWithTotals {
  ActiveModelStatus model;
  std::uint64_t total_chunks = 0;
  std::uint64_t total_vectors = 0;
  std::uint64_t vec_dim = 0;
};

// The runtime status of the configuration in force (`config`; none: the light mode) with the
// totals of `db`'s stores; a store that cannot be read adds nothing.
ModelStatusWithTotals model_status_with_totals(const std::shared_ptr<ModelConfigLock>& config,
                                               const std::shared_ptr<storage::DbRouter>& db);

}  // namespace zorv::models

namespace zorv::record_kit {

template <>
struct RecordInfo<models::ModelStatusWithTotals> {
  static constexpr std::string_view name = "ToolGetModelStatusResult";
  static constexpr std::string_view type_id = "zorv_server::handler::ToolGetModelStatusResult";
  static const auto& fields() {
    using R = models::ModelStatusWithTotals;
    static const auto f =
        std::tuple{required("model", &R::model), required("total_chunks", &R::total_chunks),
                   required("total_vectors", &R::total_vectors), required("vec_dim", &R::vec_dim)};
    return f;
  }
};

}  // namespace zorv::record_kit
