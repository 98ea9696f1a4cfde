#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::storage {
class DbRouter;
}

namespace zorv::skills_engine {

struct SkillReduceReport {
  std::string agent_id;
  std::uint64_t skills_scanned = 0;
  std::uint64_t skills_compressed = 0;
  std::uint64_t lines_saved = 0;
  std::uint64_t duplicate_chunks_removed = 0;
  std::uint64_t expired_edges_pruned = 0;
};
nlohmann::ordered_json skill_reduce_report_json(const SkillReduceReport& report);
std::string skill_reduce_report_to_json(const SkillReduceReport& report);

// Tidies every home skill's SKILL.md (the replaced text kept as
// `.snapshots/pre-reduce-<seconds>.md`), removes duplicate chunks and expired edges from the
// agent's and the shared store, syncs the catalog for the agent and records a telemetry event.
Result<SkillReduceReport> reduce_skills(const core::HomeLayout& home, storage::DbRouter& router,
                                        std::string_view agent_id);

}  // namespace zorv::skills_engine

namespace zorv::record_kit {

ZORV_RECORD(skills_engine::SkillReduceReport, "SkillReduceReport",
            required("agent_id", &R::agent_id), required("skills_scanned", &R::skills_scanned),
            required("skills_compressed", &R::skills_compressed),
            required("lines_saved", &R::lines_saved),
            required("duplicate_chunks_removed", &R::duplicate_chunks_removed),
            required("expired_edges_pruned", &R::expired_edges_pruned));

}  // namespace zorv::record_kit
