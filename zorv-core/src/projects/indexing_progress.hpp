#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_kit/record.hpp"
#include "util/json.hpp"

// The process-wide progress of the project scan, which the window shows and the brain view's
// project satellites read, and the pause and stop flags the window hands a running scan.
namespace zorv::projects {

struct IndexingProgress {
  bool active = false;
  bool paused = false;
  bool cancelled = false;
  std::string phase;
  std::uint64_t repos_done = 0;
  std::uint64_t repos_total = 0;
  std::uint64_t files_processed = 0;
  std::uint64_t chunks_written = 0;
  double chunks_per_sec = 0.0;
  std::uint64_t threads_used = 0;
  std::uint64_t total_cores = 0;
  std::uint8_t hardware_pct = 0;
  std::optional<std::string> current_repo;

  friend bool operator==(const IndexingProgress&, const IndexingProgress&) = default;
};

// The first phase of a scan, published as it starts.
inline constexpr std::string_view kDiscoveringPhase =
    "Discovering Git repositories across fixed drives...";

// The flags of one scan: shared by the window commands and that running scan, which obeys them
// between repositories (and, for a stop, before a repository's analysis starts). Each scan has
// its own, so that a pause or stop reaches only the scan it was sent to.
struct ScanControl {
  ScanControl();
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  // Different for every control of the process: tells this scan's published record apart.
  const std::uint64_t id;
};

// The thirteen keys in field order; a rate that is not finite is null.
json::Value indexing_progress_to_json(const IndexingProgress& progress);

IndexingProgress indexing_progress();
void set_indexing_progress(const IndexingProgress& progress);
// What a scan about to run publishes before it has read anything: active, in its first phase,
// and the record of `control`'s scan, so that no record of an earlier scan (a stop, a pause)
// is shown as this one's.
IndexingProgress publish_scan_starting(const ScanControl& control);
// Ends the record of `control`'s scan when it still shows that scan running (a run that threw,
// or published nothing of its own): `last` when the scan answered one, else the record as it
// stands with the phase "Scan failed: <failure>". A record of another scan is left alone.
void end_scan_record(const ScanControl& control, const std::optional<IndexingProgress>& last,
                     std::string_view failure);
// What a running scan publishes: its own record, except that an active record shows the pause
// flag as it stands, read under the record's lock. The scan obeys a pause only between
// repositories, so its own copy can lag a pause or resume the window already showed; the
// window reads the record to choose between pausing and resuming.
void publish_scan_progress(const IndexingProgress& progress, const ScanControl* control);
// The phase texts of a running scan, paused or not, with its repositories done and in all.
std::string paused_scan_phase(const IndexingProgress& progress);
std::string indexing_scan_phase(const IndexingProgress& progress);
// Pausing sets the flag and, on the active record of `control`'s scan, the paused phase;
// resuming clears it and, there, restores the indexing phase. Returns the record after the
// change.
IndexingProgress pause_or_resume_project_scan(ScanControl& control, bool paused);
// Sets the stop flag, clears the pause flag, and marks the active record of `control`'s scan
// as stopping; the record of another scan is left as it is.
IndexingProgress cancel_project_scan(ScanControl& control);

}  // namespace zorv::projects

namespace zorv::record_kit {

ZORV_RECORD(projects::IndexingProgress, "IndexingProgress", required("active", &R::active),
            required("paused", &R::paused), required("cancelled", &R::cancelled),
            required("phase", &R::phase), required("repos_done", &R::repos_done),
            required("repos_total", &R::repos_total),
            required("files_processed", &R::files_processed),
            required("chunks_written", &R::chunks_written),
            required("chunks_per_sec", &R::chunks_per_sec),
            required("threads_used", &R::threads_used), required("total_cores", &R::total_cores),
            required("hardware_pct", &R::hardware_pct), nullable("current_repo", &R::current_repo));

}  // namespace zorv::record_kit
