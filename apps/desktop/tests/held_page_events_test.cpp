#include "held_page_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorv::desktop {
namespace {

std::vector<std::pair<std::string, std::string>> flat(std::vector<HeldPageEvents::Event> events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : events) out.emplace_back(std::move(e.name), std::move(e.payload_json));
  return out;
}

// A state-carrying event keeps only its latest copy, at its latest place; the others keep
// their order; taking empties the hold.
TEST(HeldPageEvents, KeepsTheLatestStateAndEveryOtherEventInOrder) {
  HeldPageEvents held;
  held.hold("zorv://telemetry-snapshot", "1");
  held.hold("zorv://indexing-error", "a");
  held.hold("zorv://window-visibility", "{\"visible\":false}");
  held.hold("zorv://telemetry-snapshot", "2");
  held.hold("zorv://indexing-error", "b");
  held.hold("zorv://window-visibility", "{\"visible\":true}");
  EXPECT_EQ(flat(held.take()), (std::vector<std::pair<std::string, std::string>>{
                                   {"zorv://indexing-error", "a"},
                                   {"zorv://telemetry-snapshot", "2"},
                                   {"zorv://indexing-error", "b"},
                                   {"zorv://window-visibility", "{\"visible\":true}"},
                               }));
  EXPECT_EQ(held.size(), 0u);
}

// Hours of a hidden window hold no more than the cap: the oldest go first.
TEST(HeldPageEvents, DropsTheOldestBeyondTheCap) {
  HeldPageEvents held;
  for (std::size_t i = 0; i < HeldPageEvents::kMaxHeld + 10; ++i) {
    held.hold("zorv://model-download-progress", std::to_string(i));
    held.hold("zorv://telemetry-snapshot", std::to_string(i));
  }
  const auto events = held.take();
  ASSERT_EQ(events.size(), HeldPageEvents::kMaxHeld);
  EXPECT_EQ(events.back().name, "zorv://telemetry-snapshot");
  EXPECT_EQ(events.back().payload_json, std::to_string(HeldPageEvents::kMaxHeld + 9));
  EXPECT_EQ(events.front().payload_json, std::to_string(HeldPageEvents::kMaxHeld + 9 - 254));
}

}  // namespace
}  // namespace zorv::desktop
