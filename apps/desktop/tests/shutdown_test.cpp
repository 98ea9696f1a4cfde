#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop_state.hpp"

namespace zorv::desktop {
namespace {

TEST(Shutdown, RunsOnceAndALaterCallerWaitsForTheFirstRun) {
  ShutdownOnce once;
  std::atomic<int> runs{0};
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_done{false};
  std::thread first([&] {
    once.run([&] {
      ++runs;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      first_done = true;
    });
  });
  while (!once.started()) std::this_thread::yield();
  std::thread second([&] {
    EXPECT_FALSE(once.run([&] { ++runs; }));
    second_saw_done = first_done.load();
  });
  first.join();
  second.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(second_saw_done);
}

TEST(Shutdown, StepsRunInOrderAndAFailingStepDoesNotStopTheRest) {
  std::vector<std::string> order;
  Subsystems s = interim_subsystems(HomeLayout("/nonexistent-zorv-home"));
  s.unload_idle_models = [&](std::uint64_t secs, bool force) {
    EXPECT_EQ(secs, 0u);
    EXPECT_TRUE(force);
    order.push_back("models");
  };
  s.stop_ui_bridge_server = [&] {
    order.push_back("bridge");
    throw std::runtime_error("bridge stuck");
  };
  s.wait_telemetry_task = [&] { order.push_back("telemetry"); };
  s.shutdown_https_mcp_server = [&] { order.push_back("https"); };
  s.checkpoint_all_dbs = [&]() -> Status {
    order.push_back("checkpoint");
    return fail(CoreError::sqlite("busy", 5));
  };
  DesktopState state(HomeLayout("/nonexistent-zorv-home"), std::move(s),
                     ui_prefs::default_ui_prefs());
  CancelToken download;
  state.download_cancels.emplace("model-a", download);
  shutdown_services(state);
  shutdown_services(state);
  EXPECT_TRUE(state.shutdown_token.is_cancelled());
  EXPECT_TRUE(download.is_cancelled());
  EXPECT_TRUE(state.download_cancels.empty());
  EXPECT_EQ(order,
            (std::vector<std::string>{"models", "bridge", "telemetry", "https", "checkpoint"}));
}

}  // namespace
}  // namespace zorv::desktop
