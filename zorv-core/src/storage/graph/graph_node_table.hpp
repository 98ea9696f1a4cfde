#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/anonymous_pages.hpp"
#include "storage/graph/graph_window.hpp"

// The nodes a graph window reads kept in memory: one table per store file, shared by its
// read-only connections.
namespace zorv::storage::graph_read {

// The nodes as a read-only connection last read them, kept on the connection and read again
// only once the store has changed. Seeds are found by matching every label, so each call
// would otherwise pass over the whole table, and a query whose words are in every label
// would read and order it twice; kept, a call tests each row's times as numbers instead.
// A table of more rows than `set_graph_table_rows` allows is not kept: its reads run in SQL.
extern std::atomic<std::size_t> max_table_rows;
inline constexpr const char* kNodeTableKey = "zorv.graph_node_table";

// A kept table is read again after every commit while readers are busy, and dropped when the
// program idles; its rows and texts live in memory mapped for the table alone, so a dropped
// table goes back to the system whole instead of leaving a store's worth of small blocks free
// among the heap's live ones.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  explicit MappedAllocator(const MappedAllocator<U>& /*other*/) {}
  T* allocate(std::size_t n) {
    void* pages = platform::map_anonymous_pages(n * sizeof(T));
    if (pages == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    platform::unmap_anonymous_pages(p, n * sizeof(T));
  }
  bool operator==(const MappedAllocator& /*other*/) const { return true; }
};

// The texts of a kept table, one after another in mapped blocks.
class MappedText {
 public:
  MappedText() = default;
  MappedText(MappedText&& other) noexcept { *this = std::move(other); }
  MappedText& operator=(MappedText&& other) noexcept {
    if (this != &other) {
      release();
      blocks_ = std::move(other.blocks_);
      free_ = std::exchange(other.free_, nullptr);
      left_ = std::exchange(other.left_, 0);
    }
    return *this;
  }
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() { release(); }

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
      const std::size_t bytes = std::max(kBlockBytes, text.size());
      auto* block = static_cast<char*>(platform::map_anonymous_pages(bytes));
      if (block == nullptr) throw std::bad_alloc();
      blocks_.emplace_back(block, bytes);
      free_ = block;
      left_ = bytes;
    }
    char* at = free_;
    std::copy(text.begin(), text.end(), at);
    free_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlockBytes = 1024 * 1024;
  void release() noexcept {
    for (const auto& [block, bytes] : blocks_) platform::unmap_anonymous_pages(block, bytes);
    blocks_.clear();
    free_ = nullptr;
    left_ = 0;
  }
  std::vector<std::pair<char*, std::size_t>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// A row's times and mark; its texts are the table's `text` at the same position.
struct TableNode {
  double valid_from = 0;
  std::optional<double> valid_to;  // absent when valid_to is not a time
  double recorded = 0;
  bool open_ended = false;  // valid_to IS NULL
  bool marked = false;      // the payload says "SUPERSEDED"
};

struct NodeTable {
  bool loaded = false;  // `version` is the data version the rows were read at
  std::int64_t version = 0;
  std::size_t limit = 0;  // the most rows it could keep when read
  bool kept = false;      // the rows are the table (not too many, no id twice)
  MappedText chars;
  std::vector<TableNode, MappedAllocator<TableNode>> rows;
  // Each row's id, kind and label, views of `chars`: a call's window hands them to ranking
  // by position.
  std::vector<NodeText, MappedAllocator<NodeText>> text;
  // (id, row) by id: a store's worth of nodes is held by every reader, so kept compact.
  using ById = std::pair<std::string_view, std::uint32_t>;
  std::vector<ById, MappedAllocator<ById>> by_id;

  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The row of `id`, kNone when the table holds none.
  [[nodiscard]] std::uint32_t find(std::string_view id) const {
    const auto at = std::ranges::lower_bound(by_id, id, {}, &decltype(by_id)::value_type::first);
    return at != by_id.end() && at->first == id ? at->second : kNone;
  }
};

// The nodes one window read in SQL (no kept table to point into), their texts one after another
// in blocks that never move, so the views stay put as more are added.
class ReadNodes {
 public:
  std::vector<NodeText> text;

  void add(std::string_view id, std::string_view kind, std::string_view label) {
    text.push_back({keep(id), keep(kind), keep(label)});
  }

 private:
  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) {
      // Doubling from a small first block: most windows are a few nodes, some a whole store.
      block_bytes_ = std::min(block_bytes_ * 2, kMaxBlockBytes);
      const std::size_t bytes = std::max(block_bytes_, s.size());
      free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(bytes)).get();
      left_ = bytes;
    }
    char* at = free_;
    std::ranges::copy(s, at);
    free_ += s.size();
    left_ -= s.size();
    return {at, s.size()};
  }

  static constexpr std::size_t kMaxBlockBytes = 1024 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_bytes_ = 2048;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// One database file's nodes, shared by every read-only connection of this process to it: a
// table per connection would hold a store's worth of nodes once per reader, and a burst of
// clients opens many readers, each keeping its copy for as long as it stays open. The table is
// taken by a read only at the very state of the write-ahead log it was read at, which names
// the file's content exactly; a read at another state reads the nodes again, or, while another
// connection is reading them, runs its reads in SQL.
//
// A log no commit has written to since it was made names no state, but needs none: the file
// is then as the log was made, and the log stays (so unwritten means the same content) as long
// as one connection that read it is open, which every connection holding the shared table is.
struct Snapshot {
  sqlite3_snapshot* at = nullptr;
  bool unwritten = false;  // the log has no commit yet
  Snapshot() = default;
  explicit Snapshot(sqlite3_snapshot* s) : at(s) {}
  static Snapshot of_unwritten_log() {
    Snapshot s;
    s.unwritten = true;
    return s;
  }
  Snapshot(Snapshot&& o) noexcept
      : at(std::exchange(o.at, nullptr)), unwritten(std::exchange(o.unwritten, false)) {}
  Snapshot& operator=(Snapshot&& o) noexcept {
    if (this != &o) {
      if (at != nullptr) sqlite3_snapshot_free(at);
      at = std::exchange(o.at, nullptr);
      unwritten = std::exchange(o.unwritten, false);
    }
    return *this;
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (at != nullptr) sqlite3_snapshot_free(at);
  }
  [[nodiscard]] bool named() const { return at != nullptr || unwritten; }
  [[nodiscard]] bool same(const Snapshot& o) const {
    if (unwritten || o.unwritten) return unwritten && o.unwritten;
    return at != nullptr && o.at != nullptr && sqlite3_snapshot_cmp(at, o.at) == 0;
  }
};

struct SharedNodeTable {
  std::mutex mu;
  std::condition_variable loaded;          // `loading` went false
  Snapshot at;                             // the state `table` was read at
  std::shared_ptr<const NodeTable> table;  // absent: none read yet
  bool loading = false;                    // a connection is reading them now
  Snapshot loading_at;                     // the state it reads them at
};

// How long a read waits for another connection reading the nodes at its own state, before it
// matches in SQL itself. Reading them takes about as long as matching in SQL, which holds a
// store's worth of rows per read: a burst of readers after a commit holds them once.
constexpr auto kTableWait = std::chrono::seconds(2);

// The shared table of the file `db` reads, made on its first use; absent for a database with
// no file.
std::shared_ptr<SharedNodeTable> shared_table_of(sqlite3* db);

// The read's times as julianday() gives them: absent when not a time.
struct ReadTimes {
  std::optional<double> valid;
  std::optional<double> known;
};

// The visibility of the SQL reads, where a comparison with a missing time leaves a row out.
inline bool visible(const TableNode& n, const ReadTimes& t) {
  if (!t.valid || !t.known) return false;
  if (!(n.valid_from <= *t.valid)) return false;
  if (!n.open_ended && !(n.valid_to && *n.valid_to > *t.valid)) return false;
  return n.recorded <= *t.known;
}

}  // namespace zorv::storage::graph_read
