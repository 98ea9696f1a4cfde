#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core_wiring.hpp"
#include "temp_dir.hpp"

namespace zorv::desktop {

// A fresh home with the subsystems wired as start-up wires them. A telemetry task a test
// started is stopped before the home goes.
class WiredHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = Subsystems{};
    wire_core_subsystems(s_, handles_);
  }
  void TearDown() override {
    if (s_.telemetry.stop_emitter) s_.telemetry.stop_emitter();
  }

  zorv::testing::TempDir home_dir_;
  const std::filesystem::path root_ = home_dir_.path();
  std::shared_ptr<CoreHandles> handles_ = std::make_shared<CoreHandles>();
  Subsystems s_;
};

}  // namespace zorv::desktop
