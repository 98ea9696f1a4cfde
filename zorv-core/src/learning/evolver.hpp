#pragma once

// One auto-evolution pass: chat import, mining, promotion of recurring severe lessons into
// `decisions.md`, database clean-up, re-index, vector back-fill, suggestion refresh and, when
// asked, the memory repository's push.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/lessons.hpp"
#include "learning/outward.hpp"
#include "record_kit/record.hpp"
#include "storage/db_router.hpp"

namespace zorv::learning {

struct EvolutionReport {
  std::uint64_t lessons_new = 0;
  std::uint64_t lessons_total = 0;
  std::uint64_t promoted_rules = 0;
  std::uint64_t chunks_deduped = 0;
  std::uint64_t expired_edges_pruned = 0;
  std::uint64_t files_resynced = 0;
  std::uint64_t vectors_written = 0;
  std::uint64_t suggestions_total = 0;
  bool git_synced = false;
  std::optional<std::string> git_sync_note;
};

inline constexpr std::string_view kEvolutionCommitMessage =
    "chore(memory): auto-evolve lessons & portable memory";

// The new text of `decisions.md` with the blocks of the eligible lessons whose marker is not in
// `current`, and how many blocks it added (0: leave the file alone).
std::pair<std::string, std::uint64_t> promote_lessons_text(
    std::string_view current, const std::vector<LessonRecord>& lessons);

Result<EvolutionReport> run_auto_evolution(const core::HomeLayout& home, storage::DbRouter& router,
                                           const std::optional<std::filesystem::path>& project_root,
                                           std::string_view agent_id, bool auto_git_sync,
                                           const OutwardServices& outward);

std::string evolution_report_to_json(const EvolutionReport& report);

}  // namespace zorv::learning

namespace zorv::record_kit {

template <>
struct RecordInfo<learning::EvolutionReport> {
  static constexpr std::string_view name = "EvolutionReport";
  static constexpr std::string_view type_id = "zorv_core::learning::evolver::EvolutionReport";
  static const auto& fields() {
    using R = learning::EvolutionReport;
    static const auto f = std::tuple{required("lessons_new", &R::lessons_new),
                                     required("lessons_total", &R::lessons_total),
                                     required("promoted_rules", &R::promoted_rules),
                                     required("chunks_deduped", &R::chunks_deduped),
                                     required("expired_edges_pruned", &R::expired_edges_pruned),
                                     required("files_resynced", &R::files_resynced),
                                     required("vectors_written", &R::vectors_written),
                                     required("suggestions_total", &R::suggestions_total),
                                     required("git_synced", &R::git_synced),
                                     nullable("git_sync_note", &R::git_sync_note)};
    return f;
  }
};

}  // namespace zorv::record_kit
