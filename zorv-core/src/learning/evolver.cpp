/*
 * Runs one evolution pass as a fixed chain of steps and fills a report along the way. The order
 * matters: mining comes before the promotion of lessons into decisions.md, and the re-index and
 * vector back-fill follow that write. Failing to open the databases, to mine, to promote or to
 * refresh the suggestions ends the pass with that error. Clean-up, re-index, back-fill and push
 * failures do not: their counters stay at zero or a note is left, and the pass goes on.
 */
#include "learning/evolver.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stop_token>

#include "backfill/vector_backfill.hpp"
#include "core/home_file_lock.hpp"
#include "learning/generation.hpp"
#include "learning/indexer_services.hpp"
#include "learning/learning_io.hpp"
#include "learning/miner.hpp"
#include "models/model_config.hpp"
#include "policy/power_policy.hpp"
#include "redact/sanitize.hpp"
#include "storage/common_ops.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/indexing/indexer.hpp"
#include "util/files.hpp"

namespace zorv::learning {

namespace fs = std::filesystem;

std::pair<std::string, std::uint64_t> promote_lessons_text(
    std::string_view current, const std::vector<LessonRecord>& lessons) {
  std::string blocks;
  std::uint64_t count = 0;
  for (const auto& l : lessons) {
    // Both limits must be met: a lesson seen 3 times with severity 4 is promoted, one seen 10
    // times with severity 3 is not.
    if (l.seen_count < 3 || l.severity < 4) continue;
    // Later passes find a promoted lesson by this marker, not by its wording, so the rule text
    // below it may be edited by hand. Changing the marker's format would append the lessons
    // already in the file a second time.
    const auto marker = fmt::format("<!-- zorv-lesson:{} -->", l.id);
    if (current.find(marker) != std::string_view::npos) continue;
    // decisions.md is pushed with the memory.
    blocks +=
        fmt::format("{}\n- **[Auto-Evolved Rule]** {} — {}\n", marker,
                    redact::redact_secrets(l.title), redact::redact_secrets(l.prevention_rule));
    ++count;
  }
  if (count == 0) return {std::string(current), 0};
  std::string text(current);
  // Closes an unfinished last line, so that the heading does not become part of it.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "\n## Auto-Evolved Guardrails\n";
  text += blocks;
  return {std::move(text), count};
}

namespace {

// Takes the router's result as it comes, so a database that could not be opened is skipped. The
// counts are added, because the pass calls this for the shared and for the agent's store: 3 and 2
// removed chunks report 5.
template <class Db>
void clean_store(const Result<std::shared_ptr<Db>>& db, const std::string& now,
                 EvolutionReport& report) {
  if (!db || !*db || !(*db)->store) return;
  const auto& store = *(*db)->store;
  if (auto n = storage::dedupe_chunks(store)) report.chunks_deduped += *n;
  if (auto n = storage::prune_expired_graph_edges(store, now)) report.expired_edges_pruned += *n;
}

}  // namespace

Result<EvolutionReport> run_auto_evolution(const core::HomeLayout& home, storage::DbRouter& router,
                                           const std::optional<fs::path>& project_root,
                                           std::string_view agent_id, bool auto_git_sync,
                                           const OutwardServices& outward) {
  EvolutionReport report;
  if (auto opened = router.open_builtin_agent_dbs(); !opened) return fail(opened.error());
  if (outward.sync_agent_chats) outward.sync_agent_chats(home, router, 2500);

  auto mined = run_mistake_miner(home, project_root, false);
  if (!mined) return fail(mined.error());
  report.lessons_new = mined->new_lessons;
  report.lessons_total = mined->total_lessons;

  {
    const auto decisions = home.memory_dir() / "decisions.md";
    // Held from the read to the rename, so that two passes never append the same lesson.
    std::lock_guard lock(core::home_file_lock(decisions));
    const auto lessons = load_lessons(home);
    auto current = read_user_text(decisions);
    if (!current) return fail(current.error());
    auto [text, count] = promote_lessons_text(*current, lessons);
    if (count > 0) {
      if (auto w = util::write_file_atomic(decisions, text); !w) return fail(w.error());
      report.promoted_rules = count;
    }
  }

  const auto now = utc_now_text();
  clean_store(router.get_shared_store(), now, report);
  clean_store(router.get_agent_store(agent_id), now, report);

  if (auto indexed = storage::reindex_memory_files(home, router, agent_id, project_root, false,
                                                   memory_indexer_services())) {
    report.files_resynced = indexed->docs_reindexed;
  }

  models::ModelConfig config;
  if (auto loaded = models::load_model_config(home)) config = std::move(*loaded);
  const auto power = policy::saved_power_status(home);
  if (!std::holds_alternative<models::InstantLight>(config.mode) && !power.pause_backfill_now) {
    // Nothing requests a stop on this source, so its token does not cut the back-fill short.
    std::stop_source never;
    if (auto filled =
            backfill::run_vector_backfill(router, config, power, agent_id, never.get_token(), {})) {
      report.vectors_written = filled->vectors_written_this_run;
    }
  }

  auto refreshed = refresh_suggestions(home, project_root);
  if (!refreshed) return fail(refreshed.error());
  report.suggestions_total = refreshed->size();

  if (auto_git_sync) {
    std::error_code ec;
    // Looks at the entry itself without following it, so a .git that is a plain file counts as
    // well as a folder.
    if (fs::exists(fs::symlink_status(home.root() / ".git", ec))) {
      auto pushed = outward.push_memory_remote
                        ? outward.push_memory_remote(home, std::string(kEvolutionCommitMessage))
                        : default_outward_services().push_memory_remote(
                              home, std::string(kEvolutionCommitMessage));
      if (pushed) {
        // Follows the commit, not the push: a push without a new commit leaves this false but
        // still fills the note.
        report.git_synced = pushed->committed;
        report.git_sync_note = fmt::format("branch={} committed={} output={}", pushed->branch,
                                           pushed->committed, pushed->output);
      } else {
        report.git_sync_note = fmt::format("Skipped remote push: {}", pushed.error().message());
      }
    }
  }
  return report;
}

std::string evolution_report_to_json(const EvolutionReport& r) {
  return json::write_compact(record_kit::write_record_ordered(r));
}

}  // namespace zorv::learning
