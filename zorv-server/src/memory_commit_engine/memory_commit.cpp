#include "memory_commit_engine/memory_commit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "mcp/input_rounds.hpp"

#include "core/home_file_lock.hpp"
#include "core/ids.hpp"
#include "core/memory_blocks.hpp"
#include "core/memory_text.hpp"
#include "learning/lifecycle.hpp"
#include "learning/surfacing.hpp"
#include "memory_commit_engine/memory_identity.hpp"
#include "memory_commit_engine/memory_tier.hpp"
#include "redact/sanitize.hpp"
#include "storage/agent_db.hpp"
#include "storage/common_ops.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/maintenance.hpp"
#include "storage/pending_commits.hpp"
#include "storage/row_presence.hpp"
#include "storage/shared_db.hpp"
#include "storage/sql_rows.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::memory_commit_engine {

namespace {

namespace fs = std::filesystem;
using storage::SqliteStore;
using storage::StorePtr;

// The values derived from the request that every later step works on.
struct Working {
  std::string agent_id;
  std::string project_id;
  std::string branch;
  std::string key;
  std::string content;
  std::vector<std::string> evidence;
  MemoryTier tier = MemoryTier::short_term;
  std::string visibility;            // as requested, trimmed and lower-cased
  std::vector<std::string> targets;  // share_with_agents, each named once
  bool isolated = false;
  // The ids are those an earlier build derived from the key and content alone: a record of
  // rows owed since then is settled under the ids its rows were written with.
  bool legacy_ids = false;
  StorePtr routed;
  StorePtr shared;  // null when isolated
};

std::string clean(std::string_view text) {
  return redact::sanitize_untrusted_text(util::trim_unicode_whitespace(text));
}

MemoryCommitResult outcome(const Working& w, std::string_view status) {
  MemoryCommitResult r;
  r.status = std::string(status);
  r.isolated = w.isolated;
  r.tier = std::string(tier_name(w.tier));
  r.visibility = w.visibility;
  return r;
}

std::string effective_visibility(MemoryTier tier, const std::string& requested) {
  switch (tier) {
    case MemoryTier::short_term:
      return "private";
    case MemoryTier::global:
    case MemoryTier::hybrid:
      return "global";
    default:
      return requested;
  }
}

// The ids of one commit, all derived from its identity (agent, tier, key) and content: the
// same key and text committed by two agents or in two tiers are two memories.
struct CommitIds {
  std::string digest;
  std::string slug;
  std::string chunk_id;
  std::string project_bus_id;
  std::string hybrid_bus_id;
};

CommitIds commit_ids(const Working& w) {
  CommitIds ids;
  if (w.legacy_ids) {
    ids.digest = util::sha256_hex(w.key + ":" + w.content);
    ids.chunk_id = core::memory_chunk_id(w.key, w.content);
  } else {
    ids.digest = util::sha256_hex(
        fmt::format("{}:{}:{}:{}", w.agent_id, tier_name(w.tier), w.key, w.content));
    ids.chunk_id = core::memory_chunk_id(w.agent_id, tier_name(w.tier), w.key, w.content);
  }
  ids.slug = memory_key_slug(w.key);
  ids.project_bus_id = fmt::format("bus:{}:{}", ids.slug, ids.digest.substr(0, 10));
  ids.hybrid_bus_id = fmt::format("bus:hybrid:{}:{}", ids.slug, ids.digest.substr(0, 8));
  return ids;
}

std::string agent_bus_id(const CommitIds& ids, std::string_view target) {
  return fmt::format("bus:{}:{}:{}", target, ids.slug, ids.digest.substr(0, 8));
}

// One share-bus message of a commit.
struct BusMessage {
  std::string id;
  std::optional<std::string> to_agent;
  std::string visibility;
  std::string tier;
};

// Every row and file one commit writes, derived from the working values alone, so a repeat of
// the same request plans the same rows.
struct CommitPlan {
  CommitIds ids;
  std::string now;
  std::string visibility;  // the tier's effective visibility
  storage::MemoryChunk chunk;
  bool chunk_in_shared = false;                     // the global tier
  std::optional<storage::MemoryChunk> shared_copy;  // the hybrid tier's global copy
  std::optional<storage::AgentSkillRegistryEntry> skill;
  std::optional<storage::GraphNode> skill_node;
  std::optional<storage::GraphEdge> skill_edge;
  storage::GraphNode memory_node;
  std::optional<std::string> evidence_id;  // the rule evidence row, in the shared store
  std::vector<BusMessage> messages;        // in the order they are reported
  std::string markdown_file;               // empty when none
  std::string markdown_title;
  core::MemoryMarker marker;  // written after the block's heading

  [[nodiscard]] bool writes_shared() const {
    return chunk_in_shared || shared_copy || evidence_id || !messages.empty();
  }
};

// `now` is the commit's time: a pending commit completed later plans with the time it had.
CommitPlan plan_commit(const CommitEnvironment& env, const Working& w, std::string now) {
  CommitPlan p;
  p.now = std::move(now);
  p.ids = commit_ids(w);
  p.visibility = effective_visibility(w.tier, w.visibility);
  const auto& ids = p.ids;

  storage::MemoryChunk& chunk = p.chunk;
  chunk.id = ids.chunk_id;
  chunk.doc_path = memory_uri(w.tier, w.key);
  chunk.doc_hash = ids.digest;
  chunk.chunk_index = 0;
  chunk.kind = w.tier == MemoryTier::skill_candidate ? "skill" : "memory";
  chunk.content = w.content;
  chunk.agent_id = w.agent_id;
  chunk.token_count = static_cast<std::int64_t>(core::estimate_tokens(w.content));
  chunk.metadata_json =
      Json{{"evidence", w.evidence}, {"key", w.key}, {"tier", tier_name(w.tier)}}.dump();
  if (w.tier == MemoryTier::global) {
    chunk.project_id = "global";
    chunk.visibility = "global";
    p.chunk_in_shared = true;
  } else {
    chunk.project_id = w.project_id;
    chunk.visibility = w.tier == MemoryTier::hybrid ? "shared" : p.visibility;
  }

  const std::string memory_node_id = fmt::format("mem:{}", ids.chunk_id);
  switch (w.tier) {
    case MemoryTier::short_term:
      break;
    case MemoryTier::long_term:
      if (!w.isolated) p.markdown_title = w.key;
      break;
    case MemoryTier::project:
      if (!w.isolated && w.visibility == "shared" && w.shared) {
        p.messages.push_back({ids.project_bus_id, std::nullopt, "shared", "project"});
      }
      break;
    case MemoryTier::global:
      p.markdown_title = w.key;
      break;
    case MemoryTier::hybrid:
      p.shared_copy = chunk;
      p.shared_copy->project_id = "global";
      p.shared_copy->visibility = "global";
      p.markdown_title = w.key;
      p.messages.push_back({ids.hybrid_bus_id, std::nullopt, "global", "hybrid"});
      break;
    case MemoryTier::skill_candidate: {
      if (w.isolated) break;
      p.markdown_title = fmt::format("{}{}", core::kSkillCandidateTitlePrefix, w.key);
      storage::AgentSkillRegistryEntry entry;
      entry.agent_id = w.agent_id;
      entry.skill_name = ids.slug;
      entry.path = (env.home.skills_dir() / ids.slug / "SKILL.md").string();
      entry.version_hash = ids.digest;
      entry.verified = false;
      entry.updated_at = p.now;
      p.skill = std::move(entry);
      const std::string skill_node_id = fmt::format("skill:{}", ids.slug);
      p.skill_node =
          storage::GraphNode{skill_node_id, "skill",      ids.slug,
                             w.agent_id,    w.project_id, Json{{"candidate", true}}.dump(),
                             p.now,         std::nullopt, p.now};
      p.skill_edge = storage::GraphEdge{fmt::format("edge:{}->{}", memory_node_id, skill_node_id),
                                        memory_node_id,
                                        skill_node_id,
                                        storage::GraphRelType::TriggersSkill,
                                        1.0,
                                        0.0,
                                        p.now,
                                        std::nullopt,
                                        p.now};
      break;
    }
  }
  if (!p.markdown_title.empty()) p.markdown_file = std::string(tier_markdown_file(w.tier));
  p.marker = core::MemoryMarker{ids.chunk_id, w.agent_id, p.visibility};

  p.memory_node = storage::GraphNode{
      memory_node_id, "memory",     w.key,
      w.agent_id,     w.project_id, Json{{"key", w.key}, {"tier", tier_name(w.tier)}}.dump(),
      p.now,          std::nullopt, p.now};
  if (!w.isolated && !w.evidence.empty()) {
    p.evidence_id = fmt::format("ev:{}:{}", ids.slug, ids.digest.substr(0, 10));
  }
  if (!w.isolated) {
    for (const auto& target : w.targets) {
      p.messages.push_back(
          {agent_bus_id(ids, target), target, "shared", std::string(tier_name(w.tier))});
    }
  }
  return p;
}

// The key and tier a commit's chunk records in its metadata; empty when it records none.
std::pair<std::string, std::string> recorded_key_and_tier(const std::string& metadata_json) {
  const Json meta = Json::parse(metadata_json, nullptr, false);
  if (!meta.is_object()) return {};
  const auto text = [&](const char* name) {
    const auto it = meta.find(name);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("key"), text("tier")};
}

// Commits that may take a document path take turns per path, so that two memories of one
// slug never both find it free.
std::mutex& path_turn(std::string_view doc_path) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string_view>{}(doc_path) % turns.size()];
}

// A memory's document path is its own, since a delete takes a document whole: "memory://
// <tier>/<slug>" where no memory of another agent or key holds it in the stores the chunk and
// its copy go to, else that with a suffix from the memory's agent and full key. A memory whose
// chunk is stored keeps the path it was stored under. The caller holds `path_turn` of the
// plain path.
Status place_document(const Working& w, CommitPlan& p) {
  const SqliteStore* chunk_store = p.chunk_in_shared ? w.shared.get() : w.routed.get();
  std::vector<const SqliteStore*> stores{chunk_store};
  if (p.shared_copy && w.shared) stores.push_back(w.shared.get());
  auto own = storage::get_chunk(*chunk_store, {p.chunk.id});
  if (!own) return fail(own.error());
  std::string path = p.chunk.doc_path;
  if (!own->empty()) {
    path = own->front().doc_path;
  } else {
    bool taken = false;
    for (const SqliteStore* store : stores) {
      struct Holder {
        std::string agent_id, metadata;
      };
      auto holders = storage::run_read_query(
          *store, [&](storage::Connection& conn) -> Result<std::vector<Holder>> {
            auto stmt =
                conn.prepare("SELECT agent_id, metadata_json FROM chunks WHERE doc_path = ?1");
            if (!stmt) return fail(stmt.error());
            if (auto bound = storage::sql::bind_all(*stmt, path); !bound) {
              return fail(bound.error());
            }
            return storage::sql::collect<Holder>(*stmt, [](storage::sql::RowReader& r) {
              return Holder{r.text(0), r.text(1)};
            });
          });
      if (!holders) return fail(holders.error());
      taken = std::ranges::any_of(*holders, [&](const Holder& h) {
        return h.agent_id != w.agent_id || recorded_key_and_tier(h.metadata).first != w.key;
      });
      if (taken) break;
    }
    if (taken) {
      path = fmt::format("{}-{}", path,
                         util::sha256_hex(fmt::format("{}:{}", w.agent_id, w.key)).substr(0, 8));
    }
  }
  p.chunk.doc_path = path;
  if (p.shared_copy) p.shared_copy->doc_path = path;
  return {};
}

// A skill candidate's registry row and SKILL.md path are its own, as its document path is.
Status name_skill(const CommitEnvironment& env, const Working& w, CommitPlan& p) {
  if (!p.skill || !env.router) return {};
  return name_skill_candidate(*env.router, env.home, *w.routed, w.key, p.chunk.doc_path, *p.skill);
}

// Whether the store of the chunk holds this memory under the id an earlier build gave it
// (from its key and content alone): then it is committed already.
Result<bool> held_under_legacy_id(const Working& w, const SqliteStore& primary) {
  if (w.legacy_ids) return false;
  auto rows = storage::get_chunk(primary, {core::memory_chunk_id(w.key, w.content)});
  if (!rows) return fail(rows.error());
  return std::ranges::any_of(*rows, [&](const storage::MemoryChunk& c) {
    const auto [key, tier] = recorded_key_and_tier(c.metadata_json);
    return c.agent_id == w.agent_id && c.content == w.content && key == w.key &&
           tier == tier_name(w.tier);
  });
}

// One row a commit writes, found by its key (one or two columns).
using Probe = storage::RowKey;
using storage::StoredRow;

Probe chunk_probe(const storage::MemoryChunk& chunk) {
  return {StoredRow::Chunk, chunk.id, chunk.doc_path};
}

std::vector<Probe> routed_probes(const CommitPlan& p) {
  std::vector<Probe> probes;
  if (!p.chunk_in_shared) probes.push_back(chunk_probe(p.chunk));
  probes.push_back({StoredRow::GraphNode, p.memory_node.id, std::nullopt});
  if (p.skill) probes.push_back({StoredRow::SkillRegistry, p.skill->agent_id, p.skill->skill_name});
  if (p.skill_node) probes.push_back({StoredRow::GraphNode, p.skill_node->id, std::nullopt});
  if (p.skill_edge) probes.push_back({StoredRow::GraphEdge, p.skill_edge->id, std::nullopt});
  return probes;
}

std::vector<Probe> shared_probes(const CommitPlan& p) {
  std::vector<Probe> probes;
  if (p.chunk_in_shared) probes.push_back(chunk_probe(p.chunk));
  if (p.shared_copy) probes.push_back(chunk_probe(*p.shared_copy));
  if (p.evidence_id) probes.push_back({StoredRow::RuleEvidence, *p.evidence_id, std::nullopt});
  for (const auto& m : p.messages)
    probes.push_back({StoredRow::ShareBusMessage, m.id, std::nullopt});
  return probes;
}

enum class CommitState {
  absent,    // its chunk's store holds none of it: nothing of it can be found anywhere
  partial,   // its chunk's store holds only some of its rows (written by an earlier build)
  owed,      // its chunk's store holds all of it; the other store still lacks some of its rows
  complete,  // every row and the markdown block are there
};

// A commit is taken by one transaction: that of the store of its chunk, which writes that
// store's rows, the record of the rows the other store is owed (when the commit writes to
// both) and, last, the markdown block. Until it commits nothing of the commit is in any store,
// so whatever refuses it (a full disk included) leaves nothing a search, a listing or a graph
// walk could find; the block is cut off the file again, which needs no room on the disk. The
// other store's rows follow, and the record goes once they are there; a commit whose other
// rows cannot be written then is taken all the same, and they are written from the record by
// its next identical call or the next start.
struct CommitStores {
  const SqliteStore* primary = nullptr;    // holds the chunk (and the markdown's transaction)
  const SqliteStore* secondary = nullptr;  // null when the commit writes to one store only
  std::vector<Probe> primary_probes;
  std::vector<Probe> secondary_probes;
};

CommitStores commit_stores(const Working& w, const CommitPlan& p) {
  CommitStores s;
  if (p.chunk_in_shared) {
    s.primary = w.shared.get();
    s.primary_probes = shared_probes(p);
    s.secondary = w.routed.get();
    s.secondary_probes = routed_probes(p);
  } else {
    s.primary = w.routed.get();
    s.primary_probes = routed_probes(p);
    if (p.writes_shared()) {
      s.secondary = w.shared.get();
      s.secondary_probes = shared_probes(p);
    }
  }
  return s;
}

Probe owed_probe(const CommitPlan& p) {
  return {StoredRow::PendingCommit, p.ids.chunk_id, std::nullopt};
}

Result<CommitState> commit_state(const CommitEnvironment& env, const Working& w,
                                 const CommitPlan& p) {
  const CommitStores s = commit_stores(w, p);
  auto chunk = storage::rows_present(*s.primary, {chunk_probe(p.chunk)});
  if (!chunk) return fail(chunk.error());
  if (!*chunk) {
    auto legacy = held_under_legacy_id(w, *s.primary);
    if (!legacy) return fail(legacy.error());
    return *legacy ? CommitState::complete : CommitState::absent;
  }
  auto primary = storage::rows_present(*s.primary, s.primary_probes);
  if (!primary) return fail(primary.error());
  if (!*primary) return CommitState::partial;
  if (s.secondary) {
    auto owed = storage::rows_present(*s.primary, {owed_probe(p)});
    if (!owed) return fail(owed.error());
    if (*owed) return CommitState::owed;
    auto secondary = storage::rows_present(*s.secondary, s.secondary_probes);
    if (!secondary) return fail(secondary.error());
    return *secondary ? CommitState::complete : CommitState::owed;
  }
  // The block went in with the chunk's transaction. A commit of one store only written by an
  // earlier build appended it after that transaction, so its file is asked.
  if (p.markdown_file.empty()) return CommitState::complete;
  auto block = memory_markdown_has_block(env.home.memory_dir(), p.markdown_file, p.ids.chunk_id);
  if (!block) return fail(block.error());
  return *block ? CommitState::complete : CommitState::partial;
}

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

// Commits of the same key and content in this process take turns, so that of identical
// concurrent calls one writes and the others find its rows.
std::mutex& commit_turn(const std::string& digest) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string>{}(digest) % turns.size()];
}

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

bool is_busy(const CoreError& e) {
  constexpr int kBusy = 5;    // SQLITE_BUSY
  constexpr int kLocked = 6;  // SQLITE_LOCKED
  const int primary = e.code() & 0xFF;
  return e.kind() == CoreError::Kind::Sqlite && (primary == kBusy || primary == kLocked);
}

// Writes the rows the other store is owed, then drops the record of them. A store that refuses
// them (a full disk) gets one more try after both logs are folded into their databases, which
// gives back what older page versions and the refused transaction took; a store busy with
// another process's writer is not waited for again here (the caller answers within one busy
// time-out, and the rows follow from the background).
Status settle_owed_rows(const Working& w, const CommitPlan& p, double confidence) {
  const CommitStores stores = commit_stores(w, p);
  const auto rows = [&](storage::Connection& conn) {
    return p.chunk_in_shared ? write_routed_rows(conn, p)
                             : write_shared_rows(conn, w, p, confidence);
  };
  auto done = storage::run_write_job(*stores.secondary, rows).get();
  if (!done && !is_busy(done.error())) {
    (void)storage::checkpoint_wal(*stores.primary);
    (void)storage::checkpoint_wal(*stores.secondary);
    done = storage::run_write_job(*stores.secondary, rows).get();
  }
  if (!done) return fail(done.error());
  return storage::delete_rows(*stores.primary, {owed_probe(p)});
}

// One short try of the owed rows from the background: the writer waits only a moment for a
// busy database, so the commits it serves meanwhile are not held up behind the try.
Status try_owed_rows_briefly(const Working& w, const CommitPlan& p, double confidence) {
  constexpr int kBriefBusyMs = 50;
  const CommitStores stores = commit_stores(w, p);
  auto done =
      storage::run_plain_job(*stores.secondary, [&](storage::Connection& conn) -> Result<bool> {
        if (auto set = conn.exec(fmt::format("PRAGMA busy_timeout = {}", kBriefBusyMs)); !set) {
          return fail(set.error());
        }
        struct Restore {
          storage::Connection& conn;
          ~Restore() {
            (void)conn.exec(fmt::format("PRAGMA busy_timeout = {}", storage::kBusyTimeoutMs));
          }
        } restore{conn};
        return storage::run_in_transaction(conn, [&]() -> Result<bool> {
          return p.chunk_in_shared ? write_routed_rows(conn, p)
                                   : write_shared_rows(conn, w, p, confidence);
        });
      }).get();
  if (!done) return fail(done.error());
  return storage::delete_rows(*stores.primary, {owed_probe(p)});
}

// The owed rows of commits taken while their other database did not take them, tried again
// in the background while the program runs, a bounded number of times, so that they land as
// soon as that database takes writes. A record a delete or another writer settled in the
// meantime ends its retries; one still owed after the last try is left to the next start.
class OwedRetries {
 public:
  static OwedRetries& instance() {
    static OwedRetries retries;
    return retries;
  }
  OwedRetries(const OwedRetries&) = delete;
  OwedRetries& operator=(const OwedRetries&) = delete;

  void add(const Working& w, const CommitPlan& p, double confidence) {
    Item item{w, w.routed, w.shared, p, confidence};
    item.w.routed.reset();
    item.w.shared.reset();
    item.next = std::chrono::steady_clock::now() + kPause;
    std::lock_guard lock(mu_);
    if (stop_) return;
    std::erase_if(items_, [&](const Item& i) { return i.p.ids.chunk_id == p.ids.chunk_id; });
    items_.push_back(std::move(item));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }

 private:
  // About six minutes of tries in all.
  static constexpr auto kPause = std::chrono::milliseconds(500);
  static constexpr int kMaxTries = 720;

  struct Item {
    Working w;
    std::weak_ptr<SqliteStore> routed;
    std::weak_ptr<SqliteStore> shared;
    CommitPlan p;
    double confidence = 1.0;
    int tries = 0;
    std::chrono::steady_clock::time_point next{};
  };
  enum class Tried { settled, again, given_up };

  OwedRetries() = default;
  ~OwedRetries() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  static Tried attempt(Item& item) {
    Working w = item.w;
    w.routed = item.routed.lock();
    w.shared = item.shared.lock();
    if (!w.routed || !w.shared) return Tried::given_up;  // the program is closing its stores
    const bool last = ++item.tries >= kMaxTries;
    const auto again = [&](std::string_view why) {
      if (!last) return Tried::again;
      spdlog::warn(
          "memory_commit: the rows commit {} owes its other database wait for the next start: "
          "{}",
          item.p.ids.chunk_id, why);
      return Tried::given_up;
    };
    // A commit or a delete of the same memory holds its turn: it settles the record itself,
    // or this try finds it gone next time.
    std::unique_lock turn(commit_turn(item.p.ids.digest), std::try_to_lock);
    if (!turn.owns_lock()) return again("the memory is being committed or deleted");
    const CommitStores stores = commit_stores(w, item.p);
    auto owed = storage::rows_present(*stores.primary, {owed_probe(item.p)});
    if (!owed) return again(owed.error().message());
    if (!*owed) return Tried::settled;
    auto done = try_owed_rows_briefly(w, item.p, item.confidence);
    if (done) return Tried::settled;
    return again(done.error().message());
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (items_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto soonest = std::ranges::min_element(items_, {}, &Item::next);
      // A copy: the wait lets `add` grow the list, which may move its items.
      const auto when = soonest->next;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      Item item = std::move(*soonest);
      items_.erase(soonest);
      lock.unlock();
      const Tried tried = attempt(item);
      lock.lock();
      if (tried != Tried::again || stop_) continue;
      // A newer record of the same memory, added meanwhile, takes this one's place.
      if (std::ranges::any_of(
              items_, [&](const Item& i) { return i.p.ids.chunk_id == item.p.ids.chunk_id; }))
        continue;
      item.next = std::chrono::steady_clock::now() + kPause;
      items_.push_back(std::move(item));
    }
  }

  std::mutex mu_;  // guards items_, stop_ and thread_
  std::condition_variable cv_;
  std::vector<Item> items_;
  bool stop_ = false;
  std::thread thread_;
};

void settle_or_say(const Working& w, const CommitPlan& p, double confidence) {
  if (auto settled = settle_owed_rows(w, p, confidence); !settled) {
    spdlog::warn(
        "memory_commit: commit {} is stored; the rows of its other database are tried again in "
        "the background: {}",
        p.ids.chunk_id, settled.error().message());
    OwedRetries::instance().add(w, p, confidence);
  }
}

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
  // The markdown file is checked and appended to under its home lock, so the same commit from
  // a second process on this home (a stdio server beside the desktop) finds the block written
  // rather than writing it twice.
  std::optional<std::unique_lock<core::HomeFileLock>> markdown_lock;
  if (!p.markdown_file.empty()) {
    markdown_lock.emplace(core::home_file_lock(env.home.memory_dir() / p.markdown_file));
  }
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
  std::optional<std::unique_lock<core::HomeFileLock>> markdown_lock;
  if (!p.markdown_file.empty()) {
    markdown_lock.emplace(core::home_file_lock(env.home.memory_dir() / p.markdown_file));
  }
  auto state = commit_state(env, w, p);
  if (!state) return fail(state.error());
  if (*state == CommitState::owed) settle_or_say(w, p, confidence);
  return *state == CommitState::complete || *state == CommitState::owed;
}

// Commits an approved suggestion unless the same memory arrived while the card was open.
Result<MemoryCommitResult> commit_approved(const CommitEnvironment& env, const Working& w,
                                           const MemoryCommitParams& params,
                                           std::optional<MemorySuggestionCard> card) {
  auto result = commit_writes(env, w, params);
  if (result) result->suggestion = std::move(card);
  return result;
}

// The approval card as an elicitation request's parameters.
Json approval_request_params(const MemorySuggestionCard& card) {
  const std::string message = fmt::format(
      "Smart Memory Auto-Suggest\nWhen: {}\nWhy: {}\nRecommended Tier: {}\nKey: {}\nApprove "
      "saving this memory?",
      card.when, card.why, card.recommended_tier, card.key);
  return Json{{"message", message}, {"requestedSchema", memory_suggestion_approval_form()}};
}

// Anything but an explicit, well-formed approval is a decline.
std::optional<MemorySuggestionApproval> approval_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto action = answer.find("action");
  if (action == answer.end() || *action != "accept") return std::nullopt;
  const auto content = answer.find("content");
  if (content == answer.end() || content->is_null()) return std::nullopt;
  auto approval = record_kit::decode_record<MemorySuggestionApproval>(*content);
  if (!approval || !approval->approve) return std::nullopt;
  return *approval;
}

std::optional<MemorySuggestionApproval> ask_for_approval(const CommitEnvironment& env,
                                                         const MemorySuggestionCard& card) {
  auto answer =
      env.peer->request("elicitation/create", approval_request_params(card), env.approval_timeout);
  if (!answer) return std::nullopt;
  return approval_of(*answer);
}

// A proposal the client could not show the user waits among the learning suggestions, where
// the window's suggestion list and the agent's later surfacing find it.
std::optional<retrieval::ImprovementSuggestion> queue_waiting_proposal(
    const CommitEnvironment& env, const Working& w, const MemoryCommitParams& params,
    const MemorySuggestionCard& card) {
  using K = retrieval::SuggestionKind;
  learning::CustomSuggestionRequest req;
  switch (w.tier) {
    case MemoryTier::global:
    case MemoryTier::hybrid:
      req.kind = K::update_global_rule;
      break;
    case MemoryTier::skill_candidate:
      req.kind = K::create_skill;
      break;
    default:
      req.kind = K::update_memory_rule;
      break;
  }
  req.title = w.key;
  req.rationale = card.why;
  req.confidence_pct = 88;
  if (params.confidence && std::isfinite(*params.confidence)) {
    req.confidence_pct =
        static_cast<std::uint8_t>(std::lround(std::clamp(*params.confidence, 0.0, 1.0) * 100.0));
  }
  req.tags = {std::string(tier_name(w.tier)), util::ascii_lower(w.project_id)};
  req.payload = Json{{"content", fmt::format("- **{}**: {} (Evidence: {})", w.key, w.content,
                                             fmt::join(w.evidence, "; "))},
                     {"description", w.key},
                     {"name", memory_key_slug(w.key)},
                     {"steps", Json::array({w.content})}};
  auto made = learning::propose_custom_suggestion(env.home, env.project_root, std::move(req));
  if (!made) return std::nullopt;
  return std::move(made->first);
}

MemorySuggestionCard suggestion_card(const Working& w, const MemoryCommitParams& params,
                                     std::string dedup_key) {
  MemorySuggestionCard card;
  card.when = params.suggest_when
                  ? redact::sanitize_untrusted_text(*params.suggest_when)
                  : fmt::format("Stage {} on branch '{}'", params.stage_idx, w.branch);
  card.why = params.suggest_why
                 ? redact::sanitize_untrusted_text(*params.suggest_why)
                 : fmt::format("Evidence-backed insight ({}) worth retaining for future turns",
                               fmt::join(w.evidence, "; "));
  card.recommended_tier = std::string(tier_name(w.tier));
  card.key = w.key;
  card.dedup_key = std::move(dedup_key);
  return card;
}

constexpr std::string_view kWaitingStatus = "pending_user_approval";

storage::MemorySuggestionRecord suggestion_row(const Working& w, const MemoryCommitParams& params,
                                               const MemorySuggestionCard& card,
                                               const std::string& created_at,
                                               std::string_view status) {
  return storage::MemorySuggestionRecord{
      card.dedup_key,      w.project_id, w.branch, params.stage_idx, std::string(tier_name(w.tier)),
      std::string(status), created_at};
}

// Records the suggestion's state in the routed store under the time it was first made.
Status record_suggestion(const Working& w, const MemoryCommitParams& params,
                         const MemorySuggestionCard& card, const std::string& created_at,
                         std::string_view status) {
  return storage::upsert_memory_suggestion(*w.routed,
                                           suggestion_row(w, params, card, created_at, status));
}

// The proposal waits among the learning suggestions until the user settles it.
Result<MemoryCommitResult> leave_pending(const CommitEnvironment& env, const Working& w,
                                         const MemoryCommitParams& params,
                                         MemorySuggestionCard card, const std::string& created_at) {
  // Isolated projects keep their memories to themselves, proposals included.
  std::optional<retrieval::ImprovementSuggestion> queued;
  if (!w.isolated) queued = queue_waiting_proposal(env, w, params, card);
  if (auto written = record_suggestion(w, params, card, created_at, kWaitingStatus); !written) {
    return fail(written.error());
  }
  MemoryCommitResult r = outcome(w, kPendingUserApproval);
  r.suggestion = std::move(card);
  if (queued) {
    r.queued_suggestion_id = queued->id;
    r.surface_markdown = learning::render_suggestion_footer({*queued});
  }
  return r;
}

// Where the user's answer came from. One asked in the call is answered there, once. One asked
// in an "input_required" round comes with a retry that can be sent again with the same state
// and another answer: the first answer recorded is the decision, and every later retry gets
// its outcome.
enum class Answered { in_call, in_round };

// The outcome of the decision recorded in `row`: an acceptance commits in the tier it chose
// (a commit already made is a duplicate), anything else is the decline it was.
Result<MemoryCommitResult> recorded_outcome(const CommitEnvironment& env, Working w,
                                            const MemoryCommitParams& params,
                                            MemorySuggestionCard card,
                                            const storage::MemorySuggestionRecord& row) {
  if (row.status != "accepted") {
    MemoryCommitResult r = outcome(w, kDeclined);
    r.suggestion = std::move(card);
    return r;
  }
  if (auto tier = parse_memory_tier(row.recommended_tier)) w.tier = *tier;
  return commit_approved(env, w, params, std::move(card));
}

// The user's answer to the card, however it reached the server: an approval commits (in the
// tier the user chose, if any), anything else declines.
Result<MemoryCommitResult> settle_approval(const CommitEnvironment& env, Working w,
                                           const MemoryCommitParams& params,
                                           MemorySuggestionCard card, const std::string& created_at,
                                           const std::optional<MemorySuggestionApproval>& approval,
                                           Answered answered) {
  std::optional<CoreError> refused;
  if (approval && approval->selected_tier && !util::is_blank(*approval->selected_tier)) {
    if (auto chosen = parse_memory_tier(*approval->selected_tier)) {
      if (w.isolated && (*chosen == MemoryTier::global || *chosen == MemoryTier::hybrid)) {
        refused = CoreError::nda_isolation_violation(*env.project_root);
      } else {
        w.tier = *chosen;
      }
    }
  }
  if (answered == Answered::in_round) {
    // A refused answer records nothing (writing the waiting status again changes nothing);
    // either way a decision recorded earlier is what this retry gets.
    const std::string_view status = refused ? kWaitingStatus : (approval ? "accepted" : "declined");
    auto settled = storage::settle_memory_suggestion(
        *w.routed, suggestion_row(w, params, card, created_at, status),
        std::string(kWaitingStatus));
    if (!settled) return fail(settled.error());
    if (*settled) return recorded_outcome(env, std::move(w), params, std::move(card), **settled);
    if (refused) return fail(std::move(*refused));
  } else {
    if (refused) return fail(std::move(*refused));
    if (auto written =
            record_suggestion(w, params, card, created_at, approval ? "accepted" : "declined");
        !written) {
      return fail(written.error());
    }
  }
  if (!approval) {
    MemoryCommitResult r = outcome(w, kDeclined);
    r.suggestion = std::move(card);
    return r;
  }
  return commit_approved(env, w, params, std::move(card));
}

// The id under which the card is asked for in an "input_required" result.
constexpr std::string_view kApprovalInput = "approval";

Result<CommitAnswer> ask_in_round(const CommitEnvironment& env, const MemorySuggestionCard& card,
                                  const Json& state) {
  Json request = approval_request_params(card);
  request["mode"] = "form";
  auto asked =
      env.input->ask(Json{{std::string(kApprovalInput),
                           Json{{"method", "elicitation/create"}, {"params", std::move(request)}}}},
                     state);
  if (!asked) return fail(asked.error());
  return CommitAnswer{{}, std::move(*asked)};
}

// The retry of a request that asked for the card: the state says when the suggestion was made
// and which proposal waits for it; the client's answer settles both.
Result<CommitAnswer> continue_round(const CommitEnvironment& env, Working w,
                                    const MemoryCommitParams& params, MemorySuggestionCard card) {
  const Json& state = *env.input->state();
  const std::string created_at = state.value("created_at", util::now_rfc3339());
  const std::string queued = state.value("queued_suggestion_id", std::string());
  const auto answer = env.input->response(kApprovalInput);
  if (!answer) {
    // Answered before: that answer is the decision, whatever this retry brings or lacks.
    auto known = storage::memory_suggestion(*w.routed, card.dedup_key);
    if (!known) return fail(known.error());
    if (*known && (*known)->status != kWaitingStatus) {
      auto recorded = recorded_outcome(env, std::move(w), params, std::move(card), **known);
      if (!recorded) return fail(recorded.error());
      return CommitAnswer{std::move(*recorded)};
    }
    // Asked again while the client can show the card; else the proposal keeps waiting.
    if (env.input->can_ask("elicitation/create")) return ask_in_round(env, card, state);
    MemoryCommitResult r = outcome(w, kPendingUserApproval);
    r.suggestion = std::move(card);
    if (!queued.empty()) r.queued_suggestion_id = queued;
    return CommitAnswer{std::move(r)};
  }
  // Answered through the client: the copy waiting for the window is settled with it.
  if (!queued.empty()) (void)learning::dismiss_suggestion(env.home, queued);
  auto settled = settle_approval(env, std::move(w), params, std::move(card), created_at,
                                 approval_of(*answer), Answered::in_round);
  if (!settled) return fail(settled.error());
  // The commit this answer made is the request's outcome: a replay of the retry gets it as it
  // was, not a duplicate of it.
  if (settled->committed) (void)env.input->claim_effect();
  return CommitAnswer{std::move(*settled)};
}

Result<CommitAnswer> suggest(const CommitEnvironment& env, Working w,
                             const MemoryCommitParams& params) {
  const std::string dedup_key =
      util::sha256_hex(util::ascii_lower(w.key) + ":" + util::ascii_lower(w.content));
  MemorySuggestionCard card = suggestion_card(w, params, dedup_key);
  // The retry of a call that asked for the card already passed the checks below, and the
  // suggestion they would find is its own.
  if (env.input && env.input->state()) return continue_round(env, std::move(w), params, card);

  auto known = storage::memory_suggestion(*w.routed, dedup_key);
  if (!known) return fail(known.error());
  if (*known) {
    // A proposal still waiting for the user is asked about again when this client can be
    // asked and answers without a state (the state it was asked with was lost); a fresh
    // proposal of it is a repeat.
    if ((*known)->status == kWaitingStatus && env.input && env.input->carries_answers() &&
        env.input->can_ask("elicitation/create")) {
      Json state{{"created_at", (*known)->created_at}};
      // Proposing it again finds the copy that waits for the window, if there is one.
      if (!w.isolated) {
        if (auto queued = queue_waiting_proposal(env, w, params, card)) {
          state["queued_suggestion_id"] = queued->id;
        }
      }
      return ask_in_round(env, card, state);
    }
    return CommitAnswer{outcome(w, kDuplicateSkipped)};
  }
  auto count =
      storage::count_stage_suggestions(*w.routed, w.project_id, w.branch, params.stage_idx);
  if (!count) return fail(count.error());
  if (*count > 0) return CommitAnswer{outcome(w, kStageCapReached)};
  const std::string created_at = util::now_rfc3339();

  const auto wrap = [](Result<MemoryCommitResult> r) -> Result<CommitAnswer> {
    if (!r) return fail(r.error());
    return CommitAnswer{std::move(*r)};
  };
  if (env.input && env.input->can_ask("elicitation/create")) {
    // The client is asked in the answer and may never come back: until it does, the proposal
    // waits as it does for a client that cannot be asked.
    auto pending = leave_pending(env, w, params, card, created_at);
    if (!pending) return fail(pending.error());
    Json state{{"created_at", created_at}};
    if (pending->queued_suggestion_id)
      state["queued_suggestion_id"] = *pending->queued_suggestion_id;
    return ask_in_round(env, card, state);
  }
  if (!client_supports_form_elicitation(env.peer.get())) {
    return wrap(leave_pending(env, w, params, std::move(card), created_at));
  }
  const auto approval = ask_for_approval(env, card);
  return wrap(settle_approval(env, std::move(w), params, std::move(card), created_at, approval,
                              Answered::in_call));
}

// A pending commit's record read back into the values its rows are planned from; nothing when
// the record does not read as one this program wrote.
struct OwedCommit {
  Working w;
  std::string now;
  double confidence = 1.0;
};

std::optional<OwedCommit> read_owed_commit(const storage::PendingCommit& row) {
  const Json j = Json::parse(row.request_json, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto texts = [&](const char* name) -> std::optional<std::vector<std::string>> {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *it) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  };
  auto agent = text("agent_id");
  auto project = text("project_id");
  auto branch = text("branch");
  auto key = text("key");
  auto content = text("content");
  auto tier_text = text("tier");
  auto visibility = text("visibility");
  auto now = text("now");
  auto evidence = texts("evidence");
  auto targets = texts("targets");
  const auto confidence = j.find("confidence");
  if (!agent || !project || !branch || !key || !content || !tier_text || !visibility || !now ||
      !evidence || !targets || confidence == j.end() || !confidence->is_number()) {
    return std::nullopt;
  }
  auto tier = parse_memory_tier(*tier_text);
  if (!tier || !core::validate_agent_id(*agent)) return std::nullopt;
  for (const auto& target : *targets) {
    if (!core::validate_agent_id(target)) return std::nullopt;
  }
  OwedCommit owed;
  owed.w.agent_id = std::move(*agent);
  owed.w.project_id = std::move(*project);
  owed.w.branch = std::move(*branch);
  owed.w.key = std::move(*key);
  owed.w.content = std::move(*content);
  owed.w.evidence = std::move(*evidence);
  owed.w.tier = *tier;
  owed.w.visibility = std::move(*visibility);
  owed.w.targets = std::move(*targets);
  owed.now = std::move(*now);
  owed.confidence = std::clamp(confidence->get<double>(), 0.0, 1.0);
  return owed;
}

// Writes the rows that the records in `store` say another store is owed. `store_agent` is the
// agent whose database `store` is; none for the shared one.
Result<std::size_t> settle_store_records(const CommitEnvironment& env,
                                         const storage::StorePtr& store,
                                         const storage::StorePtr& shared,
                                         const std::optional<std::string>& store_agent) {
  auto rows = storage::list_pending_commits(*store);
  if (!rows) return fail(rows.error());
  std::size_t settled = 0;
  for (const auto& row : *rows) {
    auto owed = read_owed_commit(row);
    // A record names the store it came from by what it is owed: an agent's database owes the
    // shared one, and the shared one owes the agent of a global memory.
    const bool fits =
        owed && (store_agent ? row.target == "shared" && owed->w.agent_id == *store_agent
                             : row.target == owed->w.agent_id);
    if (!fits) {
      spdlog::warn("memory_commit: pending commit {} cannot be read; it is left as it is", row.id);
      continue;
    }
    Working& w = owed->w;
    auto agent = env.router->get_agent_store(w.agent_id);
    if (!agent) return fail(agent.error());
    w.routed = (*agent)->store;
    w.shared = shared;
    CommitPlan p = plan_commit(env, w, owed->now);
    if (p.ids.chunk_id != row.id) {
      w.legacy_ids = true;
      p = plan_commit(env, w, owed->now);
    }
    if (p.ids.chunk_id != row.id || (store_agent.has_value() == p.chunk_in_shared)) {
      spdlog::warn("memory_commit: pending commit {} does not match its rows; it is left as it is",
                   row.id);
      continue;
    }
    std::scoped_lock turn(path_turn(p.chunk.doc_path), commit_turn(p.ids.digest));
    if (auto placed = place_document(w, p); !placed) {
      spdlog::warn("memory_commit: pending commit {} is left for later: {}", row.id,
                   placed.error().message());
      continue;
    }
    if (auto done = settle_owed_rows(w, p, owed->confidence); !done) {
      spdlog::warn("memory_commit: the rows of commit {} are tried again in the background: {}",
                   row.id, done.error().message());
      OwedRetries::instance().add(w, p, owed->confidence);
      continue;
    }
    ++settled;
  }
  return settled;
}

// A committed memory as its chunk records it.
struct StoredMemory {
  std::string chunk_id;
  std::string agent_id;
  std::string key;
  std::string content;
  std::string doc_path;
  MemoryTier tier = MemoryTier::short_term;
  bool legacy_id = false;  // an earlier build's id, from the key and content alone
};

// The committed memories among the chunks of `doc_path` in `store`.
Result<std::vector<StoredMemory>> document_memories(const SqliteStore& store,
                                                    const std::string& doc_path) {
  struct Row {
    std::string id, agent_id, content, metadata;
  };
  auto rows =
      storage::run_read_query(store, [&](storage::Connection& conn) -> Result<std::vector<Row>> {
        auto stmt = conn.prepare(
            "SELECT id, agent_id, content, metadata_json FROM chunks WHERE doc_path = ?1");
        if (!stmt) return fail(stmt.error());
        if (auto bound = storage::sql::bind_all(*stmt, doc_path); !bound)
          return fail(bound.error());
        return storage::sql::collect<Row>(*stmt, [](storage::sql::RowReader& r) {
          return Row{r.text(0), r.text(1), r.text(2), r.text(3)};
        });
      });
  if (!rows) return fail(rows.error());
  std::vector<StoredMemory> memories;
  for (auto& row : *rows) {
    const Json meta = Json::parse(row.metadata, nullptr, false);
    if (!meta.is_object() || !meta.contains("key") || !meta["key"].is_string() ||
        !meta.contains("tier") || !meta["tier"].is_string()) {
      continue;
    }
    auto tier = parse_memory_tier(meta["tier"].get<std::string>());
    if (!tier) continue;
    StoredMemory m{std::move(row.id), std::move(row.agent_id), meta["key"].get<std::string>(),
                   std::move(row.content), doc_path};
    // Only a chunk a commit wrote: its id is the one its agent, tier, key and content give, or
    // the one an earlier build gave it.
    m.legacy_id = m.chunk_id == core::memory_chunk_id(m.key, m.content);
    if (!m.legacy_id &&
        m.chunk_id != core::memory_chunk_id(m.agent_id, tier_name(*tier), m.key, m.content)) {
      continue;
    }
    m.tier = *tier;
    memories.push_back(std::move(m));
  }
  return memories;
}

// Whether a memory stored under an earlier build's id has another owner: the same key and
// content committed in the same tier by another agent, whose chunk shares that id and, with
// it, the hybrid tier's global copy and the block in the memory file. Those stay until the
// last owner is deleted.
Result<bool> legacy_copy_has_other_owner(storage::DbRouter& router, const StoredMemory& m) {
  if (!m.legacy_id) return false;
  auto agents = router.list_agent_ids();
  if (!agents) return fail(agents.error());
  for (const auto& id : *agents) {
    if (id == m.agent_id) continue;
    auto agent = router.get_agent_store(id);
    if (!agent) return fail(agent.error());
    auto rows = storage::get_chunk(*(*agent)->store, {m.chunk_id});
    if (!rows) return fail(rows.error());
    for (const auto& c : *rows) {
      if (recorded_key_and_tier(c.metadata_json).second == tier_name(m.tier)) return true;
    }
  }
  return false;
}

// Everything of a committed memory but its chunk in `kept` (the store the delete was asked of,
// whose chunks go last): the owed records first (so no pending write lands it again), its
// copy in the other database, its graph rows and its blocks in the memory file. A chunk of the
// same id in the other database under another document is another memory's (an earlier
// build's ids named no tier) and stays. Every step is tried; the first failure is returned,
// and the chunk the caller still holds lets a repeat of the delete find the memory and finish
// it.
Status forget_memory(const core::HomeLayout& home, storage::DbRouter& router,
                     const storage::StorePtr& shared, const storage::StorePtr& kept,
                     const StoredMemory& m) {
  std::optional<CoreError> failed;
  std::vector<storage::StorePtr> stores;
  if (core::validate_agent_id(m.agent_id)) {
    auto agent = router.get_agent_store(m.agent_id);
    if (agent) {
      stores.push_back((*agent)->store);
    } else {
      failed = agent.error();
    }
  }
  if (std::ranges::find(stores, shared) == stores.end()) stores.push_back(shared);
  bool shared_owner = false;
  if (auto other = legacy_copy_has_other_owner(router, m); other) {
    shared_owner = *other;
  } else {
    // Unknown: the shared copies are kept rather than taken from another owner.
    shared_owner = true;
    if (!failed) failed = other.error();
  }
  const std::string node_id = fmt::format("mem:{}", m.chunk_id);
  const std::string edge_id = fmt::format("edge:{}->skill:{}", node_id, memory_key_slug(m.key));
  for (const auto& store : stores) {
    std::vector<storage::RowKey> rows{{StoredRow::PendingCommit, m.chunk_id, std::nullopt},
                                      {StoredRow::GraphEdge, edge_id, std::nullopt},
                                      {StoredRow::GraphNode, node_id, std::nullopt}};
    if (store != kept && !(store == shared && shared_owner)) {
      auto copy = storage::rows_present(*store, {{StoredRow::Chunk, m.chunk_id, m.doc_path}});
      if (!copy) {
        if (!failed) failed = copy.error();
      } else if (*copy) {
        rows.push_back({StoredRow::Chunk, m.chunk_id, std::nullopt});
      }
    }
    if (auto done = storage::delete_rows(*store, std::move(rows)); !done && !failed) {
      failed = done.error();
    }
  }
  if (m.tier == MemoryTier::skill_candidate && !stores.empty() && stores.front() != shared) {
    const std::string digest =
        m.legacy_id ? util::sha256_hex(m.key + ":" + m.content)
                    : util::sha256_hex(fmt::format("{}:{}:{}:{}", m.agent_id, tier_name(m.tier),
                                                   m.key, m.content));
    if (auto done = delete_skill_rows(*stores.front(), m.agent_id, digest); !done && !failed) {
      failed = done.error();
    }
  }
  const std::string_view file = tier_markdown_file(m.tier);
  if (!file.empty() && !shared_owner) {
    std::lock_guard lock(core::home_file_lock(home.memory_dir() / file));
    auto removed = remove_memory_markdown_blocks(home.memory_dir(), file, m.chunk_id, m.content);
    if (!removed && !failed) failed = removed.error();
  }
  if (failed) return fail(std::move(*failed));
  return {};
}

}  // namespace

bool client_supports_form_elicitation(const mcp::ClientPeer* peer) {
  if (!peer) return false;
  const Json caps = peer->client_capabilities();
  if (!caps.is_object()) return false;
  const auto elicitation = caps.find("elicitation");
  if (elicitation == caps.end() || !elicitation->is_object()) return false;
  // A capability that names no mode is form mode.
  if (elicitation->empty() || (!elicitation->contains("form") && !elicitation->contains("url"))) {
    return true;
  }
  return elicitation->contains("form");
}

Json memory_suggestion_approval_form() {
  return Json{
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"properties",
       {{"approve",
         {{"description", "Approve committing this suggested memory item"}, {"type", "boolean"}}},
        {"selected_tier",
         {{"description",
           "Optional tier override (short_term, long_term, project, global, hybrid, "
           "skill_candidate)"},
          {"type", "string"}}}}},
      {"required", Json::array({"approve"})},
      {"type", "object"}};
}

Result<std::size_t> complete_pending_commits(const core::HomeLayout& home,
                                             storage::DbRouter& router) {
  CommitEnvironment env;
  env.home = home;
  env.router = &router;
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  auto settled = settle_store_records(env, (*shared)->store, (*shared)->store, std::nullopt);
  if (!settled) return fail(settled.error());
  std::size_t total = *settled;
  auto agents = router.list_agent_ids();
  if (!agents) return fail(agents.error());
  for (const auto& id : *agents) {
    auto agent = router.get_agent_store(id);
    if (!agent) return fail(agent.error());
    auto done = settle_store_records(env, (*agent)->store, (*shared)->store, id);
    if (!done) return fail(done.error());
    total += *done;
  }
  return total;
}

Result<std::uint64_t> delete_memory_document(const core::HomeLayout& home,
                                             storage::DbRouter& router,
                                             const storage::StorePtr& store,
                                             const std::string& doc_path) {
  if (!doc_path.starts_with(core::kMemoryDocPrefix)) {
    return storage::delete_document_chunks(*store, doc_path);
  }
  auto memories = document_memories(*store, doc_path);
  if (!memories) return fail(memories.error());
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  // Each memory's turn is held across its deletes, so no commit or owed write of it runs
  // between them and brings a part back.
  std::vector<std::unique_lock<std::mutex>> turns;
  std::vector<std::mutex*> taken;
  for (const auto& m : *memories) {
    const std::string digest =
        m.legacy_id ? util::sha256_hex(m.key + ":" + m.content)
                    : util::sha256_hex(fmt::format("{}:{}:{}:{}", m.agent_id, tier_name(m.tier),
                                                   m.key, m.content));
    std::mutex* turn = &commit_turn(digest);
    if (std::ranges::find(taken, turn) != taken.end()) continue;
    taken.push_back(turn);
  }
  std::ranges::sort(taken);
  for (std::mutex* turn : taken) turns.emplace_back(*turn);

  for (const auto& m : *memories) {
    if (auto done = forget_memory(home, router, (*shared)->store, store, m); !done) {
      return fail(done.error());
    }
  }
  return storage::delete_document_chunks(*store, doc_path);
}

Result<MemoryCommitResult> run_memory_commit(const CommitEnvironment& env,
                                             const MemoryCommitParams& params) {
  CommitEnvironment in_call = env;
  in_call.input = nullptr;
  auto answer = answer_memory_commit(in_call, params);
  if (!answer) return fail(answer.error());
  return std::move(answer->result);
}

Result<CommitAnswer> answer_memory_commit(const CommitEnvironment& env,
                                          const MemoryCommitParams& params) {
  if (auto valid = core::validate_agent_id(params.agent_id); !valid) return fail(valid.error());
  Working w;
  w.agent_id = params.agent_id;
  w.project_id = core::project_key(env.project_root);
  w.branch =
      !params.git_branch || util::is_blank(*params.git_branch) ? "default" : *params.git_branch;
  w.key = clean(params.key);
  if (w.key.empty()) return fail(CoreError::config("memory_commit requires a non-empty 'key'"));
  // Checked on the text as sent, before it is scanned for secrets or written anywhere.
  if (params.content.size() > kMaxMemoryContentBytes) {
    return fail(CoreError::config(
        fmt::format("memory_commit 'content' is {} bytes; a memory holds at most {} bytes",
                    params.content.size(), kMaxMemoryContentBytes)));
  }
  w.content = clean(params.content);
  if (w.content.empty()) {
    return fail(CoreError::config("memory_commit requires non-empty 'content'"));
  }
  for (const auto& item : params.evidence) {
    std::string cleaned = clean(item);
    if (!cleaned.empty()) w.evidence.push_back(std::move(cleaned));
  }
  if (params.auto_suggest) {
    w.tier = resolve_memory_tier(params.tier, w.key, w.content);
  } else {
    auto tier = parse_memory_tier(params.tier);
    if (!tier) return fail(tier.error());
    w.tier = *tier;
  }
  w.visibility = util::ascii_lower(util::trim_unicode_whitespace(params.visibility));
  if (w.visibility != "private" && w.visibility != "shared" && w.visibility != "global") {
    return fail(CoreError::config(
        fmt::format("Invalid visibility '{}'; expected private, shared, or global", w.visibility)));
  }

  auto routed = env.router->route_db(w.agent_id, env.project_root);
  if (!routed) return fail(routed.error());
  if (auto* isolated = std::get_if<storage::IsolatedRoute>(&*routed)) {
    w.isolated = true;
    w.routed = isolated->db->store;
  } else {
    auto& federated = std::get<storage::FederatedRoute>(*routed);
    w.routed = federated.agent->store;
    w.shared = federated.shared->store;
  }

  if (w.isolated &&
      (w.tier == MemoryTier::global || w.tier == MemoryTier::hybrid || w.visibility == "global" ||
       w.visibility == "shared" || !params.share_with_agents.empty())) {
    return fail(CoreError::nda_isolation_violation(*env.project_root));
  }
  // Every share target is checked before anything is written, so a bad one leaves no rows.
  for (const auto& target : params.share_with_agents) {
    if (auto valid = core::validate_agent_id(target); !valid) return fail(valid.error());
    if (std::ranges::find(w.targets, target) == w.targets.end()) w.targets.push_back(target);
  }

  if (w.tier != MemoryTier::short_term && w.evidence.empty()) {
    return CommitAnswer{outcome(w, kEvidenceRequired)};
  }
  if (!params.auto_suggest) {
    auto written = commit_writes(env, w, params);
    if (!written) return fail(written.error());
    return CommitAnswer{std::move(*written)};
  }
  auto duplicate = already_committed(env, w, std::clamp(params.confidence.value_or(1.0), 0.0, 1.0));
  if (!duplicate) return fail(duplicate.error());
  if (*duplicate) return CommitAnswer{outcome(w, kDuplicateSkipped)};
  return suggest(env, std::move(w), params);
}

}  // namespace zorv::memory_commit_engine
