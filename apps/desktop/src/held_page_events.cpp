/*
 * Queues events for a page that cannot run: hold() appends and trims from the front, take() hands
 * everything over and leaves the queue empty for the next round.
 */
#include "held_page_events.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace zorv::desktop {

bool HeldPageEvents::latest_only(std::string_view name) {
  static constexpr std::string_view kLatestOnly[] = {
      "zorv://telemetry-snapshot", "zorv://window-visibility", "zorv://sleep-state",
      "zorv://indexing-progress",  "zorv://vector-progress",   "zorv://import-progress",
      "zorv://process-load",
  };
  return std::ranges::find(kLatestOnly, name) != std::end(kLatestOnly);
}

void HeldPageEvents::hold(std::string name, std::string payload_json) {
  if (latest_only(name)) {
    std::erase_if(held_, [&](const Event& e) { return e.name == name; });
  }
  // `name` is moved from here, so the erase above, which compares against it, has to run first.
  held_.push_back({std::move(name), std::move(payload_json)});
  while (held_.size() > kMaxHeld) held_.pop_front();
}

std::vector<HeldPageEvents::Event> HeldPageEvents::take() {
  std::vector<Event> out(std::make_move_iterator(held_.begin()),
                         std::make_move_iterator(held_.end()));
  // The moved-from events still sit in the deque; without this size() would keep counting them.
  held_.clear();
  return out;
}

}  // namespace zorv::desktop
