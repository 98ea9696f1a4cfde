/*
 * Declares the two halves of the import, which meet only in the staging file. run_import_jobs
 * parses the chosen sources and hands notes and skills to stage_import_records, which appends the
 * new ones. Later list_memory_inbox_items shows the items as numbered cards, and
 * resolve_staging_item or approve_all_staged stores or drops them and rewrites the file. The
 * record definitions at the end give the reports and cards their JSON form.
 */
#pragma once

// The onboarding import: chosen exports and agents' folders parsed in parallel into the
// staging file `01_MEMORY/staging_review.md`, and the memory inbox that carries the user's
// decisions on its items into the memory files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "importers/import_sources.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::importers {

// Begins a new staging file and each rewritten one. It does not start with `## [`, so the parser
// passes over it.
inline constexpr std::string_view kStagingTitle = "# Staging Review\n\n";

// The first and last payloads of a run count jobs; those in between carry the counts that the
// importers report. The numbers are therefore not one steadily rising total, and each pair should
// be read together with its `phase`.
struct ImportProgress {
  std::uint64_t processed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t threads_used = 0;
  std::string phase;
};
json::Value import_progress_to_json(const ImportProgress& p);
inline constexpr std::string_view kImportProgressEvent = "zorv://import-progress";

// Five parsed notes, two of them already staged, and one new skill give 5 raw, 3 deduplicated, 1
// skill and 4 staged items.
struct ImportRunReport {
  bool fresh = false;
  std::vector<std::string> sources_processed;
  std::uint64_t raw_records_parsed = 0;
  // The notes that were kept, not the number of duplicates dropped.
  std::uint64_t deduplicated_records = 0;
  std::uint64_t secrets_scrubbed = 0;
  // The sum of the kept notes and the kept skills of this run; items staged earlier are not
  // included.
  std::uint64_t staged_items = 0;
  std::uint64_t skills_discovered = 0;
  std::string staging_path;
};
json::Value import_run_report_to_json(const ImportRunReport& r);

std::filesystem::path staging_file_path(const core::HomeLayout& home);

// Runs one source over several paths, one job per path, without progress. For a fresh start
// `paths` is not used.
Result<ImportRunReport> run_onboarding_import(const core::HomeLayout& home, ImporterSource source,
                                              const std::vector<std::filesystem::path>& paths);
// Every payload goes to `progress` (the window emits each as `zorv://import-progress`).
Result<ImportRunReport> run_import_jobs(const core::HomeLayout& home,
                                        const std::vector<ImportJob>& jobs,
                                        const std::function<void(const ImportProgress&)>& progress);
// Expects records whose hashes are already set, as it compares them but does not compute them.
// `secrets_scrubbed` is only passed on to the report.
Result<ImportRunReport> stage_import_records(const core::HomeLayout& home,
                                             std::vector<std::string> sources_processed,
                                             std::vector<ImportRecord> notes,
                                             std::vector<ImportedSkill> skills,
                                             std::uint64_t secrets_scrubbed);

// Imported text can neither start an item nor forge a marker: a body line that, after any
// leading backslashes, begins with "## [" or "<!--" gets one more backslash in the staging
// file, and loses one when the item is approved.
std::string escape_staged_body(std::string_view body);
// Undoes escape_staged_body exactly once; a second call could remove a backslash that belongs to
// the text.
std::string unescape_staged_body(std::string_view body);

// One item as it stands in the staging file, before any cleaning.
struct StagedItem {
  // The whole line including `## [`, so that it can be written back unchanged.
  std::string header;
  // Still escaped. Unescape it before showing or storing it, but not before rewriting the staging
  // file.
  std::string body;
  // The pairs of the marker line; empty for an item without one, which is then rewritten without a
  // marker too.
  std::map<std::string, std::string> meta;
};

// A card for display. Its texts are cleaned or filled with defaults, so it can't be turned back
// into the staged item; a decision refers to it by `index`.
struct MemoryInboxItem {
  // Counts from 1, as resolve_staging_item expects; approve_all_staged takes positions one lower.
  std::uint64_t index = 0;
  std::string title;
  std::string source;
  std::string agent_id;
  std::string tier;
  std::string domain;
  std::string timestamp;
  std::string excerpt;
  std::string when_label;
  std::string why_label;
};
json::Value memory_inbox_item_to_json(const MemoryInboxItem& item);

// Skip removes the item from staging without storing it anywhere.
enum class StagingDecision : std::uint8_t { ThisProject, Everywhere, Skip };
// In the order of the enumerators: `this_project` is entry 0, like ThisProject. A new decision
// needs its name at the same place.
inline constexpr std::array<std::string_view, 3> kStagingDecisionNames = {"this_project",
                                                                          "everywhere", "skip"};
Result<StagingDecision> staging_decision_from_json(const json::Value& value);

// All zero and empty when there is no staging file, which is not treated as an error.
struct StagingApprovalReport {
  std::uint64_t approved_items = 0;
  // Skills are counted in `approved_items` as well: two notes and one skill give 3 approved and 1
  // promoted.
  std::uint64_t promoted_skills = 0;
  std::uint64_t remaining_items = 0;
  // approve_all_staged lists each file once, in sorted order, however many items went into it.
  std::vector<std::string> updated_files;

  friend bool operator==(const StagingApprovalReport&, const StagingApprovalReport&) = default;
};
json::Value staging_approval_report_to_json(const StagingApprovalReport& r);

std::vector<StagedItem> parse_staging_items(std::string_view text);
Result<std::vector<MemoryInboxItem>> list_memory_inbox_items(const core::HomeLayout& home);
// Positions count from 0.
Result<StagingApprovalReport> approve_all_staged(const core::HomeLayout& home, bool approve_all,
                                                 const std::set<std::size_t>& positions);
// `index` counts from 1.
Result<StagingApprovalReport> resolve_staging_item(
    const core::HomeLayout& home, std::uint64_t index, StagingDecision decision,
    const std::optional<std::filesystem::path>& project);
// Drops whatever is not in `items`, so pass the full list of those to keep, read under the same
// lock.
Status rewrite_staging_file(const std::filesystem::path& path,
                            const std::vector<StagedItem>& items);

}  // namespace zorv::importers

namespace zorv::record_kit {

// Ties the enum to its JSON names, which staging_decision_from_json relies on to decode a
// decision.
template <>
struct ValueTraits<importers::StagingDecision>
    : UnitEnumTraits<importers::StagingDecision, importers::kStagingDecisionNames> {};

// The window's records: keys in field order.
ZORV_RECORD(importers::ImportProgress, "ImportProgress",
            required("processed_files", &R::processed_files),
            required("total_files", &R::total_files), required("threads_used", &R::threads_used),
            required("phase", &R::phase));

ZORV_RECORD(importers::ImportRunReport, "ImportRunReport", required("fresh", &R::fresh),
            required("sources_processed", &R::sources_processed),
            required("raw_records_parsed", &R::raw_records_parsed),
            required("deduplicated_records", &R::deduplicated_records),
            required("secrets_scrubbed", &R::secrets_scrubbed),
            required("staged_items", &R::staged_items),
            required("skills_discovered", &R::skills_discovered),
            required("staging_path", &R::staging_path));

ZORV_RECORD(importers::MemoryInboxItem, "MemoryInboxItem", required("index", &R::index),
            required("title", &R::title), required("source", &R::source),
            required("agent_id", &R::agent_id), required("tier", &R::tier),
            required("domain", &R::domain), required("timestamp", &R::timestamp),
            required("excerpt", &R::excerpt), required("when_label", &R::when_label),
            required("why_label", &R::why_label));

ZORV_RECORD(importers::StagingApprovalReport, "StagingApprovalReport",
            required("approved_items", &R::approved_items),
            required("promoted_skills", &R::promoted_skills),
            required("remaining_items", &R::remaining_items),
            required("updated_files", &R::updated_files));

}  // namespace zorv::record_kit
