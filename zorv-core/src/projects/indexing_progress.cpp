/*
 * Holds the process's one progress record together with the id of the scan that owns it, and hands
 * out copies under a shared lock. A scan announces itself through publish_scan_starting, replaces
 * the record through publish_scan_progress, and end_scan_record closes a record still left active.
 * Pausing and stopping first set the control's flags, then mark the record as paused or stopping
 * if it is active and carries that control's id.
 */
#include "projects/indexing_progress.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace zorv::projects {

namespace {

struct Published {
  // Guards record; no other lock is taken while it is held.
  std::shared_mutex mutex;
  IndexingProgress record;
  // The id of the control of the scan that published the record; 0 for none.
  std::uint64_t owner = 0;
};

Published& published() {
  static Published p;
  return p;
}

std::atomic<std::uint64_t>& last_control_id() {
  static std::atomic<std::uint64_t> id{0};
  return id;
}

}  // namespace

// fetch_add returns the old value, so the first control gets 1 and 0 stays free to mean no owner.
ScanControl::ScanControl() : id(last_control_id().fetch_add(1) + 1) {}

json::Value indexing_progress_to_json(const IndexingProgress& p) {
  return record_kit::write_record_ordered(p);
}

IndexingProgress indexing_progress() {
  auto& p = published();
  std::shared_lock lock(p.mutex);
  return p.record;
}

void set_indexing_progress(const IndexingProgress& progress) {
  auto& p = published();
  std::unique_lock lock(p.mutex);
  p.record = progress;
  // No control has id 0, so a later pause, stop or end_scan_record cannot take this record for its
  // own scan's.
  p.owner = 0;
}

IndexingProgress publish_scan_starting(const ScanControl& control) {
  IndexingProgress starting;
  starting.active = true;
  starting.phase = std::string(kDiscoveringPhase);
  auto& p = published();
  std::unique_lock lock(p.mutex);
  p.record = starting;
  p.owner = control.id;
  return p.record;
}

void end_scan_record(const ScanControl& control, const std::optional<IndexingProgress>& last,
                     std::string_view failure) {
  auto& p = published();
  std::unique_lock lock(p.mutex);
  // A scan that published its own final record has already cleared active, so its closing phase is
  // kept.
  if (p.owner != control.id || !p.record.active) return;
  if (last) {
    p.record = *last;
  } else {
    p.record.phase = fmt::format("Scan failed: {}", failure);
  }
  p.record.active = false;
  p.record.paused = false;
  p.record.current_repo.reset();
}

std::string paused_scan_phase(const IndexingProgress& progress) {
  return fmt::format("Paused ({}/{}) — click Resume or Stop", progress.repos_done,
                     progress.repos_total);
}

std::string indexing_scan_phase(const IndexingProgress& progress) {
  return fmt::format("Indexing ({}/{})...", progress.repos_done, progress.repos_total);
}

void publish_scan_progress(const IndexingProgress& progress, const ScanControl* control) {
  auto& p = published();
  std::unique_lock lock(p.mutex);
  p.record = progress;
  p.owner = control != nullptr ? control->id : 0;
  // A stop decides the record by itself: the scan publishes its stopped phase next.
  if (control == nullptr || !progress.active || control->cancel.load()) return;
  // The pause command stores the flag before it takes this lock. If it locks first, the new flag
  // is read here; if it locks second, it corrects the record itself.
  const bool paused = control->pause.load();
  if (paused == progress.paused) return;
  p.record.paused = paused;
  p.record.phase = paused ? paused_scan_phase(progress) : indexing_scan_phase(progress);
}

IndexingProgress pause_or_resume_project_scan(ScanControl& control, bool paused) {
  control.pause.store(paused);
  auto& p = published();
  std::unique_lock lock(p.mutex);
  if (p.record.active && p.owner == control.id) {
    p.record.paused = paused;
    p.record.phase =
        paused ? std::string("Paused — click Resume or Stop") : indexing_scan_phase(p.record);
  } else if (!p.record.active) {
    p.record.paused = false;
  }
  return p.record;
}

IndexingProgress cancel_project_scan(ScanControl& control) {
  control.cancel.store(true);
  control.pause.store(false);
  auto& p = published();
  std::unique_lock lock(p.mutex);
  if (p.record.active && p.owner == control.id) {
    p.record.paused = false;
    // The record stays active until the scan notices the flag and publishes its stopped state.
    p.record.cancelled = true;
    p.record.phase = "Stopping scan...";
  }
  return p.record;
}

}  // namespace zorv::projects
