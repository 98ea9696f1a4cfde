#include "logging.hpp"

#include <gtest/gtest.h>

namespace zorv::desktop {
namespace {

TEST(LogFilter, FallsBackToInfoUnlessEveryDirectiveParses) {
  EXPECT_EQ(log_filter_from(nullptr).level, spdlog::level::info);
  EXPECT_EQ(log_filter_from("").level, spdlog::level::info);
  EXPECT_EQ(log_filter_from("loud").level, spdlog::level::info);
  EXPECT_EQ(log_filter_from("debug,zorv_desktop=").level, spdlog::level::info);
  EXPECT_EQ(log_filter_from("debug").level, spdlog::level::debug);
  EXPECT_EQ(log_filter_from("WARN").level, spdlog::level::warn);
  const LogFilter f = log_filter_from("error, zorv_desktop=trace,hyper=off");
  EXPECT_EQ(f.level, spdlog::level::err);
  EXPECT_EQ(f.level_for("zorv_desktop"), spdlog::level::trace);
  EXPECT_EQ(f.level_for("hyper"), spdlog::level::off);
  EXPECT_EQ(f.level_for("other"), spdlog::level::err);
}

TEST(LogFilter, NoColourOnlyForANonEmptyValue) {
  EXPECT_TRUE(colours_enabled(nullptr));
  EXPECT_TRUE(colours_enabled(""));
  EXPECT_FALSE(colours_enabled("1"));
}

}  // namespace
}  // namespace zorv::desktop
