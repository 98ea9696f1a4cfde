/*
 * Checks how a filter string becomes a default level with per-name overrides, and when log output
 * is coloured. Both functions take their input as arguments, so the tests never touch the
 * environment.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

namespace zorv::desktop {
namespace {

TEST(LogFilter, FallsBackToInfoUnlessEveryDirectiveParses) {
  EXPECT_EQ(log_filter_from(nullptr).level, spdlog::level::info);
  EXPECT_EQ(log_filter_from("").level, spdlog::level::info);
  EXPECT_EQ(log_filter_from("loud").level, spdlog::level::info);
  // The valid debug is dropped along with the incomplete directive after it.
  EXPECT_EQ(log_filter_from("debug,zorv_desktop=").level, spdlog::level::info);
  EXPECT_EQ(log_filter_from("debug").level, spdlog::level::debug);
  EXPECT_EQ(log_filter_from("WARN").level, spdlog::level::warn);
  // The bare level is the default, so "other" gets err; the blank after the comma is accepted.
  const LogFilter f = log_filter_from("error, zorv_desktop=trace,hyper=off");
  EXPECT_EQ(f.level, spdlog::level::err);
  EXPECT_EQ(f.level_for("zorv_desktop"), spdlog::level::trace);
  EXPECT_EQ(f.level_for("hyper"), spdlog::level::off);
  EXPECT_EQ(f.level_for("other"), spdlog::level::err);
}

TEST(LogFilter, ColoursOnlyOnATerminalWithoutNoColor) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colours;
  };
  // An empty value counts as unset, and without a terminal there are no colours either way.
  for (const Case c : {Case{nullptr, true, true}, Case{"", true, true}, Case{"1", true, false},
                       Case{nullptr, false, false}, Case{"", false, false}}) {
    SCOPED_TRACE(testing::Message() << (c.no_color ? c.no_color : "unset") << " " << c.terminal);
    EXPECT_EQ(colours_enabled(c.no_color, c.terminal), c.colours);
  }
}

}  // namespace
}  // namespace zorv::desktop
