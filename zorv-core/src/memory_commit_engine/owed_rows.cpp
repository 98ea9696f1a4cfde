// The rows a commit owes its second database: written right after the commit, retried in
// the background while the program runs, and completed from their records at the next start.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ids.hpp"
#include "memory_commit_engine/commit_steps.hpp"
#include "storage/maintenance.hpp"
#include "storage/pending_commits.hpp"

namespace zorv::memory_commit_engine::detail {

namespace {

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
  constexpr std::chrono::milliseconds kBriefBusy{50};
  const CommitStores stores = commit_stores(w, p);
  auto done = storage::run_write_job(
                  *stores.secondary,
                  [&](storage::Connection& conn) -> Result<bool> {
                    return p.chunk_in_shared ? write_routed_rows(conn, p)
                                             : write_shared_rows(conn, w, p, confidence);
                  },
                  storage::JobOptions{.busy_timeout = kBriefBusy})
                  .get();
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

}  // namespace

void settle_or_say(const Working& w, const CommitPlan& p, double confidence) {
  if (auto settled = settle_owed_rows(w, p, confidence); !settled) {
    spdlog::warn(
        "memory_commit: commit {} is stored; the rows of its other database are tried again in "
        "the background: {}",
        p.ids.chunk_id, settled.error().message());
    OwedRetries::instance().add(w, p, confidence);
  }
}

namespace {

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

}  // namespace

}  // namespace zorv::memory_commit_engine::detail

namespace zorv::memory_commit_engine {

using detail::settle_store_records;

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

}  // namespace zorv::memory_commit_engine
