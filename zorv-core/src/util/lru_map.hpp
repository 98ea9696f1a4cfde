#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Results worked out from a text, kept for the calls that ask again: at most `capacity` entries,
// the least recently used forgotten first. Not locked: its owner locks around it.
namespace zorv::util {

template <class Value>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

  // The value kept under `key`, now the most recently used; null when none is.
  Value* find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Keeps `value` under `key`, in place of what was kept there.
  void put(std::string_view key, Value value) {
    if (Value* kept = find(key)) {
      *kept = std::move(value);
      return;
    }
    if (!order_.empty() && order_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::string(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

  [[nodiscard]] std::size_t size() const { return order_.size(); }

 private:
  using Order = std::list<std::pair<std::string, Value>>;

  std::size_t capacity_;
  Order order_;  // most recently used first
  // Keys point into the entries' own strings, which a list never moves.
  std::unordered_map<std::string_view, typename Order::iterator> index_;
};

}  // namespace zorv::util
