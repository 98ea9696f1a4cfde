#include "retrieval/sanitize_memo.hpp"

#include <array>
#include <functional>
#include <mutex>

#include "platform/machine_info.hpp"
#include "redact/sanitize.hpp"
#include "util/lru_map.hpp"

namespace zorv::retrieval {

namespace {

constexpr std::size_t kShards = 8;
constexpr std::size_t kShardEntries = kSanitizeMemoEntries / kShards;

// Shards keep sixteen clients' workers from queueing on one lock.
struct Shard {
  std::mutex mutex;
  util::LruMap<std::string> sanitized{kShardEntries};
};

class Memo {
 public:
  Memo() {
    platform::add_heap_release_step([this] { clear(); });
  }

  std::string sanitize(std::string_view text) {
    if (text.size() > kSanitizeMemoTextBytes) return redact::sanitize_untrusted_text(text);
    Shard& shard = shards_[std::hash<std::string_view>{}(text) % kShards];
    {
      std::lock_guard lock(shard.mutex);
      if (const std::string* kept = shard.sanitized.find(text)) return *kept;
    }
    // Worked out unlocked: another worker asking for the same text meanwhile works it out too,
    // and keeps the same result.
    std::string sanitized = redact::sanitize_untrusted_text(text);
    std::lock_guard lock(shard.mutex);
    shard.sanitized.put(text, sanitized);
    return sanitized;
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      shard.sanitized.clear();
    }
  }

  std::size_t size() {
    std::size_t n = 0;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      n += shard.sanitized.size();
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
