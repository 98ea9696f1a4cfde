// The write of a commit: one transaction of its chunk's store takes that store's rows, the
// record of what the other store is owed and, last, the markdown block.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "core/home_file_lock.hpp"
#include "memory_commit_engine/commit_steps.hpp"
#include "memory_commit_engine/memory_identity.hpp"
#include "storage/pending_commits.hpp"
#include "storage/shared_db.hpp"
#include "util/time.hpp"

namespace zorv::memory_commit_engine::detail {

Result<bool> write_routed_rows(storage::Connection& conn, const CommitPlan& p) {
  if (!p.chunk_in_shared) {
    if (auto done = storage::write_chunk(conn, p.chunk, p.now); !done) return fail(done.error());
  }
  if (p.skill) {
    if (auto done = storage::write_skill_registry(conn, *p.skill); !done) {
      return fail(done.error());
    }
  }
  if (p.skill_node) {
    if (auto done = storage::write_graph_node(conn, *p.skill_node); !done) {
      return fail(done.error());
    }
  }
  if (p.skill_edge) {
    if (auto done = storage::write_graph_edge(conn, *p.skill_edge); !done) {
      return fail(done.error());
    }
  }
  if (auto done = storage::write_graph_node(conn, p.memory_node); !done) {
    return fail(done.error());
  }
  return true;
}

Result<bool> write_shared_rows(storage::Connection& conn, const Working& w, const CommitPlan& p,
                               double confidence) {
  if (p.chunk_in_shared) {
    if (auto done = storage::write_chunk(conn, p.chunk, p.now); !done) return fail(done.error());
  }
  if (p.shared_copy) {
    if (auto done = storage::write_chunk(conn, *p.shared_copy, p.now); !done) {
      return fail(done.error());
    }
  }
  if (p.evidence_id) {
    if (auto done = storage::write_rule_evidence(
            conn, *p.evidence_id, w.key, std::string(tier_name(w.tier)), Json(w.evidence).dump(),
            p.ids.chunk_id, confidence, p.now);
        !done) {
      return fail(done.error());
    }
  }
  // A message already on the bus is this commit's own, from an attempt cut short.
  for (const auto& m : p.messages) {
    const std::string payload =
        Json{{"content", w.content}, {"key", w.key}, {"tier", m.tier}}.dump();
    if (auto done = storage::post_share_bus_message_once(
            conn, m.id, w.agent_id, m.to_agent, w.project_id, m.visibility, payload, p.now);
        !done) {
      return fail(done.error());
    }
  }
  return true;
}

namespace {

// What the rows of a commit are planned from, kept in the record of the rows another store is
// owed so that they can be planned again, at the commit's own time, by whoever writes them.
Json commit_request_json(const Working& w, const CommitPlan& p, double confidence) {
  return Json{{"agent_id", w.agent_id},
              {"branch", w.branch},
              {"confidence", confidence},
              {"content", w.content},
              {"evidence", w.evidence},
              {"key", w.key},
              {"now", p.now},
              {"project_id", w.project_id},
              {"targets", w.targets},
              {"tier", tier_name(w.tier)},
              {"visibility", w.visibility}};
}

std::string owed_target(const Working& w, const CommitPlan& p) {
  return p.chunk_in_shared ? w.agent_id : std::string("shared");
}

// The markdown file is checked and appended to under its home lock, so the same commit from a
// second process on this home (a stdio server beside the desktop) finds the block written
// rather than writing it twice. A tier that writes no file takes no lock.
std::optional<std::unique_lock<core::HomeFileLock>> markdown_turn(const CommitEnvironment& env,
                                                                  const CommitPlan& p) {
  std::optional<std::unique_lock<core::HomeFileLock>> lock;
  if (!p.markdown_file.empty()) {
    lock.emplace(core::home_file_lock(env.home.memory_dir() / p.markdown_file));
  }
  return lock;
}

}  // namespace

// Writes whatever of the commit is missing. The store of its chunk takes its rows, the record
// of what the other store is owed and the markdown block in one transaction; once that has
// committed the commit is taken, and the other store's rows follow. A refused commit leaves
// nothing behind: its transaction is rolled back and its block cut off the file again.
Result<MemoryCommitResult> commit_writes(const CommitEnvironment& env, const Working& w,
                                         const MemoryCommitParams& params) {
  CommitPlan p = plan_commit(env, w, util::now_rfc3339());
  std::scoped_lock turn(path_turn(p.chunk.doc_path), commit_turn(p.ids.digest));
  // Other processes on this home take the same turn until the chunk under its path commits.
  auto home_turn = take_path_turn(env.home, p.chunk.doc_path);
  if (!home_turn) return fail(home_turn.error());
  if (auto placed = place_document(w, p); !placed) return fail(placed.error());
  if (auto named = name_skill(env, w, p); !named) return fail(named.error());
  const auto markdown_lock = markdown_turn(env, p);
  auto state = commit_state(env, w, p);
  if (!state) return fail(state.error());
  if (*state == CommitState::complete) return outcome(w, kDuplicateSkipped);

  MemoryCommitResult result = outcome(w, kCommitted);
  result.committed = true;
  result.chunk_id = p.ids.chunk_id;
  result.visibility = p.visibility;

  const double confidence = std::clamp(params.confidence.value_or(1.0), 0.0, 1.0);
  const CommitStores stores = commit_stores(w, p);
  if (*state != CommitState::owed) {
    // The file is asked even when no store holds the memory: an attempt killed between its
    // append and its transaction's commit left the block behind, and this retry is its memory.
    bool append = !p.markdown_file.empty();
    if (append) {
      auto block =
          memory_markdown_has_block(env.home.memory_dir(), p.markdown_file, p.ids.chunk_id);
      if (!block) return fail(block.error());
      append = !*block;
    }
    // A block an older build appended for this memory, stopped before its commit, goes for
    // the marked one: else, owned by no chunk, it would be read as text of the file.
    auto take_over = append && env.router
                         ? holds_unowned_legacy_block(*env.router, env.home.memory_dir(),
                                                      p.markdown_file, w.key, w.content)
                         : Result<bool>(false);
    if (!take_over) return fail(take_over.error());
    std::optional<storage::PendingCommit> owed;
    if (stores.secondary) {
      owed = storage::PendingCommit{p.ids.chunk_id, owed_target(w, p),
                                    commit_request_json(w, p, confidence).dump(), p.now};
    }
    std::optional<MarkdownAppend> appended;
    const auto primary_job = [&](storage::Connection& conn) -> Result<bool> {
      auto rows = p.chunk_in_shared ? write_shared_rows(conn, w, p, confidence)
                                    : write_routed_rows(conn, p);
      if (!rows) return fail(rows.error());
      if (owed) {
        if (auto recorded = storage::write_pending_commit(conn, *owed); !recorded) {
          return fail(recorded.error());
        }
      }
      // Last, so that the only step after it is the commit of these rows.
      if (append) {
        if (*take_over) {
          auto cut = cut_legacy_blocks(env.home.memory_dir(), p.markdown_file, w.key, w.content);
          if (!cut) return fail(cut.error());
        }
        auto added = append_memory_markdown(env.home.memory_dir(), p.markdown_file,
                                            p.markdown_title, w.content, w.evidence, p.marker);
        if (!added) return fail(added.error());
        appended = std::move(*added);
      }
      return true;
    };
    if (auto done = storage::run_write_job(*stores.primary, primary_job).get(); !done) {
      // The rows were rolled back; the block, written outside that transaction, goes too.
      if (appended) {
        if (auto undone = undo_memory_markdown(*appended); !undone) {
          spdlog::error("memory_commit: could not take back the block appended to {}: {}",
                        appended->path.string(), undone.error().message());
        }
      }
      return fail(done.error());
    }
  }
  if (stores.secondary) settle_or_say(w, p, confidence);
  if (!p.markdown_file.empty()) {
    auto path = memory_markdown_path(env.home.memory_dir(), p.markdown_file);
    if (!path) return fail(path.error());
    result.markdown_path = *path;
  }

  result.evidence_recorded = w.isolated ? !w.evidence.empty() : p.evidence_id.has_value();
  for (const auto& m : p.messages) result.shared_bus_ids.push_back(m.id);

  if (env.record_telemetry) {
    auto event = telemetry::new_telemetry_event("memory_commit", w.agent_id, "committed");
    event.project_id = w.project_id;
    event.branch = w.branch;
    event.detail = Json{{"auto_suggest", params.auto_suggest},
                        {"isolated", w.isolated},
                        {"tier", tier_name(w.tier)},
                        {"visibility", p.visibility}};
    env.record_telemetry(event);
  }
  return result;
}

// A commit whose chunk's store holds all of it: the same memory was committed before. What
// the other store is still owed is written now.
Result<bool> already_committed(const CommitEnvironment& env, const Working& w, double confidence) {
  CommitPlan p = plan_commit(env, w, util::now_rfc3339());
  std::scoped_lock turn(path_turn(p.chunk.doc_path), commit_turn(p.ids.digest));
  if (auto placed = place_document(w, p); !placed) return fail(placed.error());
  if (auto named = name_skill(env, w, p); !named) return fail(named.error());
  const auto markdown_lock = markdown_turn(env, p);
  auto state = commit_state(env, w, p);
  if (!state) return fail(state.error());
  if (*state == CommitState::owed) settle_or_say(w, p, confidence);
  return *state == CommitState::complete || *state == CommitState::owed;
}

}  // namespace zorv::memory_commit_engine::detail
