/*
 * Keeps one process-wide record of the model in use, its device, whether it is in memory and its
 * last error. The recording functions change it under a mutex and active_model_status returns a
 * copy, so a reader never sees a half-written record. Each event writes only the fields it settles
 * and the rest keep their earlier values, so the outcome depends on the order of events.
 */
#include "models/runtime_state/active_model_status.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "models/embedder/embedder.hpp"

namespace zorv::models {

namespace {

struct StatusCell {
  // Guards `status`; readers and writers on any thread take it.
  std::mutex mutex;
  ActiveModelStatus status;
};

StatusCell& cell() {
  static StatusCell c;  // created once, thread-safe
  return c;
}

// `f` runs with the mutex held, and the mutex is not recursive: `f` must not call
// active_model_status or another recording function.
template <class F>
void update(F&& f) {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  f(c.status);
}

// The device a local model runs on here, as the status names it.
std::string device_of(ComputeMode mode) {
  switch (mode) {
    case ComputeMode::CudaFirst:
      return std::string(kGpuFirstDevice);
    case ComputeMode::CpuOnly:
      return "CPU";
    case ComputeMode::DirectMl:
      return std::string(kNoDirectMlDevice);
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "CPU";
}

}  // namespace

ActiveModelStatus default_active_model_status() {
  return ActiveModelStatus{};
}

ActiveModelStatus active_model_status() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  return c.status;
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string active_model_status_json(const ActiveModelStatus& s) {
  // Error texts and model names may hold bytes that are not valid UTF-8; the replace handler
  // substitutes them where the default would throw.
  return record_kit::write_record_ordered(s).dump(-1, ' ', false,
                                                  nlohmann::ordered_json::error_handler_t::replace);
}

void record_status_instant_light() {
  const auto now = now_unix_ms();
  update([&](ActiveModelStatus& s) {
    s.mode = "instant_light";
    s.model_name = "SQLite FTS5 BM25";
    s.device = "CPU (FTS5)";
    s.loaded_in_memory = false;
    s.idle_unloaded = false;
    s.last_used_ms = now;
    s.last_error.reset();
  });
}

// Differs from record_status_instant_light in two fields: `idle_unloaded` becomes true, and
// `last_used_ms` keeps the time of the last real use.
void record_status_deactivated() {
  update([&](ActiveModelStatus& s) {
    s.mode = "instant_light";
    s.model_name = "SQLite FTS5 BM25";
    s.device = "CPU (FTS5)";
    s.loaded_in_memory = false;
    s.idle_unloaded = true;
    s.last_error.reset();
  });
}

void record_status_api_loaded(std::string model_name, std::size_t dim) {
  const auto now = now_unix_ms();
  update([&](ActiveModelStatus& s) {
    s.mode = "api";
    s.model_name = std::move(model_name);
    s.device = "API";
    // A `dim` of 0 means no dimension to report, so the earlier value stays.
    if (dim > 0) s.vector_dim = dim;
    s.loaded_in_memory = true;
    s.idle_unloaded = false;
    s.last_used_ms = now;
    s.last_error.reset();
  });
}

// Leaves `loaded_in_memory`, `vector_dim` and `last_used_ms` as they were, so a failed call does
// not erase what an earlier success recorded.
void record_status_api_error(std::string model_name, std::string error) {
  update([&](ActiveModelStatus& s) {
    s.mode = "api";
    s.model_name = std::move(model_name);
    s.device = "API";
    s.last_error = std::move(error);
  });
}

void record_status_local_loaded(std::string model_name, std::string device, std::size_t dim) {
  const auto now = now_unix_ms();
  update([&](ActiveModelStatus& s) {
    s.mode = "local_path";
    s.model_name = std::move(model_name);
    s.device = std::move(device);
    if (dim > 0) s.vector_dim = dim;
    s.loaded_in_memory = true;
    s.idle_unloaded = false;
    s.last_used_ms = now;
    s.last_error.reset();
  });
}

// Here the model does count as not loaded, unlike after an API error. The device keeps its earlier
// value, since none is passed in.
void record_status_local_error(std::string model_name, std::string error) {
  update([&](ActiveModelStatus& s) {
    s.mode = "local_path";
    s.model_name = std::move(model_name);
    s.loaded_in_memory = false;
    s.last_error = std::move(error);
  });
}

// Marks a model as chosen but not yet loaded; record_status_local_loaded later sets the loaded
// flag, the use time and the device reported by the caller.
void record_status_local_activated(std::string model_name, ComputeMode mode) {
  update([&](ActiveModelStatus& s) {
    s.mode = "local_path";
    s.model_name = std::move(model_name);
    s.device = device_of(mode);
    s.loaded_in_memory = false;
    s.idle_unloaded = false;
    s.last_error.reset();
  });
}

// Works on its own copy and touches no shared state. If the status already names the configured
// mode and model, it comes back unchanged, keeping its loaded flag and last error. If it names
// "api" with model "a" and the configuration says "b", the name changes and those fields are
// reset.
ActiveModelStatus status_for_config(ActiveModelStatus s, const ModelConfig& config) {
  if (std::holds_alternative<InstantLight>(config.mode)) {
    if (s.mode == "instant_light") return s;
    s.mode = "instant_light";
    s.model_name = "SQLite FTS5 BM25";
    s.device = "CPU (FTS5)";
  } else if (const auto* api = std::get_if<ApiModelConfig>(&config.mode)) {
    if (s.mode == "api" && s.model_name == api->embed_model) return s;
    s.mode = "api";
    s.model_name = api->embed_model;
    s.device = "API";
  } else {
    const auto& local = std::get<LocalModelConfig>(config.mode);
    const std::string name = local_model_name(local);
    if (s.mode == "local_path" && s.model_name == name) return s;
    s.mode = "local_path";
    s.model_name = name;
    s.device = device_of(local.compute_mode);
  }
  s.loaded_in_memory = false;
  s.idle_unloaded = false;
  s.last_error.reset();
  return s;
}

void record_status_configured(const ModelConfig& config) {
  update([&](ActiveModelStatus& s) { s = status_for_config(std::move(s), config); });
}

// Mode, model name and device stay, so the status still tells which model was unloaded. The total
// and used VRAM figures wait for the next record_vram_usage.
void mark_models_idle_unloaded() {
  update([](ActiveModelStatus& s) {
    s.loaded_in_memory = false;
    s.idle_unloaded = true;
    s.zorv_vram_mb = 0;
  });
}

void record_sleep_stage(std::string stage) {
  update([&](ActiveModelStatus& s) { s.sleep_stage = std::move(stage); });
}

// The three figures are written under one lock, so a reader gets them from the same call.
void record_vram_usage(std::uint64_t total_mb, std::uint64_t used_mb, std::uint64_t own_mb) {
  update([&](ActiveModelStatus& s) {
    s.vram_total_mb = total_mb;
    s.vram_used_mb = used_mb;
    s.zorv_vram_mb = own_mb;
  });
}

// The record outlives a single test, so one test's events would otherwise show in the next.
void reset_active_model_status_for_tests() {
  update([](ActiveModelStatus& s) { s = ActiveModelStatus{}; });
}

}  // namespace zorv::models
