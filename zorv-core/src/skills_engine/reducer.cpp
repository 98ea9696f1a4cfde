#include "skills_engine/reducer.hpp"

#include <system_error>

#include "core/contained_path.hpp"
#include "core/ids.hpp"
#include "core/memory_text.hpp"
#include "platform/file_status.hpp"
#include "skills_engine/skill_catalog.hpp"
#include "skills_engine/sync.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "telemetry/telemetry_event.hpp"
#include "util/files.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::skills_engine {

namespace fs = std::filesystem;

nlohmann::ordered_json skill_reduce_report_json(const SkillReduceReport& r) {
  return record_kit::write_record_ordered(r);
}

std::string skill_reduce_report_to_json(const SkillReduceReport& r) {
  return skill_reduce_report_json(r).dump();
}

Result<SkillReduceReport> reduce_skills(const core::HomeLayout& home, storage::DbRouter& router,
                                        std::string_view agent_id) {
  if (auto ok = core::validate_agent_id(agent_id); !ok) return fail(ok.error());
  const fs::path skills = home.skills_dir();
  if (auto made = util::create_dirs(skills); !made) return fail(made.error());
  SkillReduceReport report;
  report.agent_id = std::string(agent_id);
  const std::string stamp = std::to_string(util::unix_seconds_now());

  std::error_code ec;
  fs::directory_iterator it(skills, ec);
  if (ec) return fail(CoreError::io(ec, skills));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(CoreError::io(ec, skills));
    std::error_code e;
    const std::string name = it->path().filename().string();
    if (!fs::is_directory(it->path(), e) || !util::is_valid_utf8(name) || name.starts_with('.')) {
      continue;
    }
    auto skill_md = core::resolve_contained_path(skills, fs::path(name) / "SKILL.md");
    if (!skill_md || !fs::is_regular_file(*skill_md, e)) continue;
    ++report.skills_scanned;
    auto text = platform::read_regular_file(*skill_md, kMaxSkillFileBytes);
    if (!text) return fail(platform::read_error_to_core(text.error(), *skill_md));
    if (!util::is_valid_utf8(*text)) {
      return fail(CoreError::io("stream did not contain valid UTF-8: " +
                                util::to_valid_utf8(skill_md->string())));
    }
    const std::string tidied = core::dedupe_memory_lines(*text);
    if (tidied == *text) continue;
    const fs::path snapshots = it->path() / ".snapshots";
    if (auto made = util::create_dirs(snapshots); !made) return fail(made.error());
    if (auto w = util::write_file_atomic(snapshots / ("pre-reduce-" + stamp + ".md"), *text); !w) {
      return fail(w.error());
    }
    if (auto w = util::write_file_atomic(*skill_md, tidied); !w) return fail(w.error());
    ++report.skills_compressed;
    const auto before = count_skill_lines(*text);
    const auto after = count_skill_lines(tidied);
    if (before > after) report.lines_saved += before - after;
  }

  auto agent = router.get_agent_store(agent_id);
  if (!agent) return fail(agent.error());
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  const std::string now = util::now_rfc3339();
  for (const auto& store : {(*agent)->store, (*shared)->store}) {
    auto removed = storage::dedupe_chunks(*store);
    if (!removed) return fail(removed.error());
    report.duplicate_chunks_removed += *removed;
  }
  for (const auto& store : {(*agent)->store, (*shared)->store}) {
    auto pruned = storage::prune_expired_graph_edges(*store, now);
    if (!pruned) return fail(pruned.error());
    report.expired_edges_pruned += *pruned;
  }
  if (auto synced = sync_skill_catalog(home, router, agent_id); !synced) {
    return fail(synced.error());
  }
  auto event = telemetry::new_telemetry_event("consolidate", report.agent_id, "completed");
  event.detail = nlohmann::json::parse(skill_reduce_report_to_json(report));
  (void)telemetry::record_telemetry_event(home, std::nullopt, std::move(event));
  return report;
}

}  // namespace zorv::skills_engine
