#pragma once

// A model download runs on the caller's thread and, for a file fetched in byte ranges, starts one
// std::thread per connection of its budget; they share the chunk index, the first error and the
// progress counters (atomics), and end before the next file starts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "error/core_error.hpp"
#include "models/catalog/model_catalog.hpp"
#include "models/hub/hf_hub.hpp"
#include "util/json.hpp"

namespace zorv::models {

// The payload of the window's download-progress event.
struct ModelDownloadProgress {
  std::string model_id;
  ModelDownloadFormat format = ModelDownloadFormat::Gguf;
  std::string current_file;
  std::uint64_t files_done = 0;
  std::uint64_t total_files = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double speed_mbps = 0;
  std::uint64_t active_connections = 0;
  bool done = false;
  bool cancelled = false;
  std::optional<std::string> error;
};

struct ModelDownloadResult {
  std::string model_id;
  ModelDownloadFormat format = ModelDownloadFormat::Gguf;
  std::string target_dir;
  std::uint64_t files_downloaded = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t elapsed_ms = 0;
  double average_mbps = 0;
  std::uint64_t connections_used = 0;
};

json::Value download_progress_json(const ModelDownloadProgress& p);
json::Value download_result_json(const ModelDownloadResult& r);

// Called from the run's threads (any worker), at most once per 150 ms of a run.
using DownloadProgressSink = std::function<void(const ModelDownloadProgress&)>;

inline constexpr std::uint64_t kParallelMinBytes = 4ULL << 20;
inline constexpr std::uint64_t kMaxChunkBytes = 16ULL << 20;
inline constexpr std::chrono::milliseconds kProgressInterval{150};

// The counters one run shares between its files and workers.
struct DownloadRunCounters {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> received{0};
  // Milliseconds after `started` of the last progress event.
  std::atomic<std::uint64_t> last_event_ms{0};
};

// Turns received bytes into throttled progress events for one file of a run.
class DownloadProgressReporter {
 public:
  DownloadProgressReporter(DownloadRunCounters& counters, ModelDownloadProgress identity,
                           std::uint64_t listed_total, DownloadProgressSink sink);
  void report(std::uint64_t bytes);

 private:
  DownloadRunCounters& counters_;
  ModelDownloadProgress identity_;
  std::uint64_t listed_total_;
  DownloadProgressSink sink_;
};

// Inclusive byte ranges of a parallel fetch: about two per connection, 4 to 16 MiB each.
std::vector<std::pair<std::uint64_t, std::uint64_t>> download_chunks(std::uint64_t size,
                                                                     std::uint64_t budget);
Status verify_sha256(const std::filesystem::path& file, std::string_view expected);

struct ModelDownloadOptions {
  // Trusted besides the system's authorities; only tests pass one.
  std::optional<std::filesystem::path> extra_ca_file;
  // The connection budget; the compute worker count when absent.
  std::optional<std::uint64_t> connections;
};

// Fetches every file the hub offers for the entry into <models_dir>/<target_subdir>.
Result<ModelDownloadResult> run_model_download(
    const std::filesystem::path& models_dir, const CatalogEntry& entry, ModelDownloadFormat format,
    const std::optional<std::string>& mirror, const DownloadProgressSink& progress,
    std::stop_token cancel, const ModelDownloadOptions& options = {});

// A download into the folder (or one below it) is running in this process.
bool is_download_active(const std::filesystem::path& folder);

}  // namespace zorv::models

namespace zorv::record_kit {

// A download's progress events; `error` is null when there is none.
ZORV_RECORD(models::ModelDownloadProgress, "ModelDownloadProgress",
            required("model_id", &R::model_id), required("format", &R::format),
            required("current_file", &R::current_file), required("files_done", &R::files_done),
            required("total_files", &R::total_files),
            required("downloaded_bytes", &R::downloaded_bytes),
            required("total_bytes", &R::total_bytes), required("speed_mbps", &R::speed_mbps),
            required("active_connections", &R::active_connections), required("done", &R::done),
            required("cancelled", &R::cancelled), optional("error", &R::error));

// A finished download.
ZORV_RECORD(models::ModelDownloadResult, "ModelDownloadResult", required("model_id", &R::model_id),
            required("format", &R::format), required("target_dir", &R::target_dir),
            required("files_downloaded", &R::files_downloaded),
            required("total_bytes", &R::total_bytes), required("elapsed_ms", &R::elapsed_ms),
            required("average_mbps", &R::average_mbps),
            required("connections_used", &R::connections_used));

}  // namespace zorv::record_kit
