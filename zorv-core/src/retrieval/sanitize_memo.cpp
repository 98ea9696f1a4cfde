#include "retrieval/sanitize_memo.hpp"

#include <array>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/machine_info.hpp"
#include "redact/sanitize.hpp"

namespace zorv::retrieval {

namespace {

constexpr std::size_t kShards = 8;
constexpr std::size_t kShardEntries = kSanitizeMemoEntries / kShards;

// Shards keep sixteen clients' workers from queueing on one lock.
struct Shard {
  struct Entry {
    std::string text;
    std::string sanitized;
  };
  std::mutex mutex;
  std::list<Entry> order;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_text;
};

class Memo {
 public:
  Memo() {
    platform::add_heap_release_step([this] { clear(); });
  }

  std::string sanitize(std::string_view text) {
    if (text.size() > kSanitizeMemoTextBytes) return redact::sanitize_untrusted_text(text);
    const std::size_t hash = std::hash<std::string_view>{}(text);
    Shard& shard = shards_[hash % kShards];
    {
      std::lock_guard lock(shard.mutex);
      if (auto it = shard.by_text.find(text); it != shard.by_text.end()) {
        shard.order.splice(shard.order.begin(), shard.order, it->second);
        return it->second->sanitized;
      }
    }
    // Worked out unlocked: another worker asking for the same text meanwhile works it out too,
    // and the second to finish finds it stored.
    std::string sanitized = redact::sanitize_untrusted_text(text);
    std::lock_guard lock(shard.mutex);
    if (!shard.by_text.contains(text)) {
      shard.order.push_front({std::string(text), sanitized});
      shard.by_text.emplace(shard.order.front().text, shard.order.begin());
      if (shard.order.size() > kShardEntries) {
        shard.by_text.erase(shard.order.back().text);
        shard.order.pop_back();
      }
    }
    return sanitized;
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::list<Shard::Entry> dropped;
      {
        std::lock_guard lock(shard.mutex);
        shard.by_text.clear();
        dropped.swap(shard.order);
      }
    }
  }

  std::size_t size() {
    std::size_t n = 0;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      n += shard.order.size();
    }
    return n;
  }

 private:
  std::array<Shard, kShards> shards_;
};

// Never destroyed: the heap release may run its step while the process ends.
Memo& memo() {
  static Memo* const instance = new Memo();
  return *instance;
}

}  // namespace

std::string sanitize_stored_text(std::string_view text) {
  return memo().sanitize(text);
}

std::string wrap_stored_text(std::string_view source, std::string_view body) {
  return redact::frame_sanitized_untrusted_data(source, memo().sanitize(body));
}

std::size_t sanitize_memo_size() {
  return memo().size();
}

}  // namespace zorv::retrieval
