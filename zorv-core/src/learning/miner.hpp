#pragma once

// The mistake miner: reads the MCP log, telemetry, memory notes and (on the default home) the
// agents' transcripts from where the last run stopped, and turns the lines that match its
// built-in patterns into lessons.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/lessons.hpp"
#include "record_kit/record.hpp"

namespace zorv::learning {

struct MinerReport {
  std::uint64_t sources_scanned = 0;
  std::uint64_t sources_skipped_unchanged = 0;
  std::uint64_t new_lessons = 0;
  std::uint64_t updated_lessons = 0;
  std::uint64_t total_lessons = 0;
  std::string lessons_md_path;
};

struct SourceWatermark {
  std::int64_t last_modified_ms = 0;
  std::uint64_t last_byte_offset = 0;
  std::string last_sha256;
};

struct LearningState {
  std::map<std::string, SourceWatermark> sources;
};

// A source read from its start is read no further back than this; a source that grew is read
// this far from its cursor per run, and later runs take up the rest.
inline constexpr std::uint64_t kMinerTailBytes = 12'582'912;
// Bytes held in memory at once while a source is read.
inline constexpr std::size_t kMinerWindowBytes = 4 * 1024 * 1024;
// A line longer than this is passed over, never held whole.
inline constexpr std::size_t kMinerLineCapBytes = 1024 * 1024;
inline constexpr std::size_t kMaxLessons = 120;

std::filesystem::path learning_state_path(const core::HomeLayout& home);
LearningState load_learning_state(const core::HomeLayout& home);

Result<MinerReport> run_mistake_miner(const core::HomeLayout& home,
                                      const std::optional<std::filesystem::path>& project_root,
                                      bool force);

// The lesson a cleaned line yields, if any (the pattern table).
std::optional<LessonRecord> match_mistake_line(std::string_view cleaned, std::string_view evidence,
                                               const std::string& now);
// The text the miner matches for one trimmed line: the string members of a JSON line, else
// the line; then cleaned of page snapshots, secrets and boundary imitations.
std::string miner_line_text(std::string_view trimmed_line, bool json_lines);

}  // namespace zorv::learning

namespace zorv::record_kit {

// `learning_state.json`: keys in field order; a file that does not decode reads as no state.
template <>
struct RecordInfo<learning::SourceWatermark> : NamedRecord<"SourceWatermark"> {
  static constexpr bool objects_only = true;
  static const auto& fields() {
    using R = learning::SourceWatermark;
    static const auto f = std::tuple{required("last_modified_ms", &R::last_modified_ms),
                                     required("last_byte_offset", &R::last_byte_offset),
                                     required("last_sha256", &R::last_sha256)};
    return f;
  }
};

template <>
struct RecordInfo<learning::LearningState> : NamedRecord<"LearningState"> {
  static constexpr bool objects_only = true;
  static const auto& fields() {
    using R = learning::LearningState;
    static const auto f = std::tuple{
        defaulted("sources", &R::sources, std::map<std::string, learning::SourceWatermark>{})};
    return f;
  }
};

template <>
struct RecordInfo<learning::MinerReport> {
  static constexpr std::string_view name = "MinerReport";
  static constexpr std::string_view type_id = "zorv_core::learning::miner::MinerReport";
  static const auto& fields() {
    using R = learning::MinerReport;
    static const auto f =
        std::tuple{required("sources_scanned", &R::sources_scanned),
                   required("sources_skipped_unchanged", &R::sources_skipped_unchanged),
                   required("new_lessons", &R::new_lessons),
                   required("updated_lessons", &R::updated_lessons),
                   required("total_lessons", &R::total_lessons),
                   required("lessons_md_path", &R::lessons_md_path)};
    return f;
  }
};

}  // namespace zorv::record_kit
