#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/home_layout.hpp"
#include "core_wiring.hpp"
#include "temp_dir.hpp"

namespace zorv::desktop {

// The core of `home` as start-up builds it; null, with the test failed, when it does not build.
inline std::shared_ptr<CoreHandles> build_test_core(const core::HomeLayout& home) {
  auto built = CoreHandles::build(home);
  EXPECT_TRUE(built) << built.error().message();
  return built ? std::move(*built) : nullptr;
}

// A core on a fresh home of its own, for a state whose commands under test never reach it.
struct SpareCore {
  zorv::testing::TempDir dir;
  std::shared_ptr<CoreHandles> handles = build_test_core(core::HomeLayout(dir.path()));
};

// A fresh home with the subsystems that need no core wired as start-up wires them;
// build_core() then builds the core and wires the rest. A telemetry task a test started is
// stopped before the home goes.
class WiredHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = Subsystems{};
    wire_home_subsystems(s_, core::HomeLayout(root_));
  }
  void TearDown() override {
    if (s_.telemetry.stop_emitter) s_.telemetry.stop_emitter();
  }
  // Start-up's step 10 on this home: the test fails when the core does not build.
  void build_core() {
    handles_ = build_test_core(core::HomeLayout(root_));
    ASSERT_NE(handles_, nullptr);
    wire_core_subsystems(s_, handles_);
  }

  zorv::testing::TempDir home_dir_;
  const std::filesystem::path root_ = home_dir_.path();
  std::shared_ptr<CoreHandles> handles_;
  Subsystems s_;
};

}  // namespace zorv::desktop
