#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core_wiring.hpp"
#include "desktop_state.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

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
  Subsystems s;
  s.models.unload_idle = [&](std::uint64_t secs, bool force) {
    EXPECT_EQ(secs, 0u);
    EXPECT_TRUE(force);
    order.push_back("models");
  };
  s.ui_bridge.stop = [&] {
    order.push_back("bridge");
    throw std::runtime_error("bridge stuck");
  };
  s.telemetry.stop_emitter = [&] { order.push_back("telemetry"); };
  s.https.shutdown = [&] { order.push_back("https"); };
  s.storage.checkpoint_all = [&]() -> Status {
    order.push_back("checkpoint");
    return fail(CoreError::sqlite("busy", 5));
  };
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), std::move(s),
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

TEST(Shutdown, StopsTheRunningModelServer) {
  namespace fs = std::filesystem;
  const zorv::testing::TempDir temp;
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "bin");
  ASSERT_TRUE(util::write_file_in_place(
      dir / "bin" / "llama-server",
      std::string("#!/bin/sh\nexec /usr/bin/python3 ") + ZORV_STUB_MODEL_SERVER + " \"$@\"\n"));
  fs::permissions(dir / "bin" / "llama-server", fs::perms::owner_all);
  ASSERT_TRUE(util::write_file_in_place(dir / "tiny-q4_k_m.gguf", "GGUF"));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // No model runtime in a profile folder: the stub on PATH is the one found.
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  auto server = models::ensure_llama_server(models::embed_llama_servers(), dir / "tiny-q4_k_m.gguf",
                                            std::nullopt, true, true);
  ::setenv("PATH", old_path.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(server) << server.error().message();
  const auto pid = static_cast<pid_t>(models::embed_llama_servers().server->pid);

  Subsystems s;
  wire_core_subsystems(s, std::make_shared<CoreHandles>());
  DesktopState state(core::HomeLayout(dir / "home"), std::move(s), ui_prefs::default_ui_prefs());
  shutdown_services(state);
  EXPECT_FALSE(models::embed_llama_servers().server.has_value());
  EXPECT_NE(::kill(pid, 0), 0) << "the server process is gone";
}

}  // namespace
}  // namespace zorv::desktop
