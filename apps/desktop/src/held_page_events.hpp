#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zorv::desktop {

// The events meant for a frozen page, kept until it runs again: a page frozen for hours must
// not find a day of telemetry queued up for it. An event that carries a whole state (a
// snapshot, a progress figure, the window's visibility) replaces its earlier copy; the others
// are kept in order, the oldest dropped beyond `kMaxHeld`.
class HeldPageEvents {
 public:
  static constexpr std::size_t kMaxHeld = 256;
  struct Event {
    std::string name;
    std::string payload_json;
  };

  void hold(std::string name, std::string payload_json);
  // The held events in the order they came (a replaced one at its latest place); empties.
  [[nodiscard]] std::vector<Event> take();
  [[nodiscard]] std::size_t size() const noexcept { return held_.size(); }

  // Whether only the latest event of `name` matters to the page.
  static bool latest_only(std::string_view name);

 private:
  std::deque<Event> held_;
};

}  // namespace zorv::desktop
