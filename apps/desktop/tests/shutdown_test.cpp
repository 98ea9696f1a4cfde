/*
 * Checks that shutting down runs its steps once, in a fixed order, and ends the child processes it
 * is responsible for. The first tests use counters and recorded steps; the later ones start a stub
 * model server and a stubborn downstream server, note their process ids and look for them
 * afterwards. The ids have to be collected while the servers still run, before shutdown_services
 * is called.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service_context.hpp"
#include "core_wiring.hpp"
#include "desktop_state.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

// The second caller must not return while the first is still working, or it could go on as if the
// shutdown were complete.
TEST(Shutdown, RunsOnceAndALaterCallerWaitsForTheFirstRun) {
  ShutdownOnce once;
  std::atomic<int> runs{0};
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_done{false};
  std::thread first([&] {
    once.run([&] {
      ++runs;
      // Keeps the first run busy while the second call arrives; a call that did not wait would
      // then read first_done as false.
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
    // One step throws and another returns an error, two different ways to fail; the steps after
    // the throwing one still have to run.
    throw std::runtime_error("bridge stuck");
  };
  s.telemetry.stop_emitter = [&] { order.push_back("telemetry"); };
  s.https.close_downstream = [&] { order.push_back("downstream"); };
  s.https.shutdown = [&] { order.push_back("https"); };
  s.storage.checkpoint_all = [&]() -> Status {
    order.push_back("checkpoint");
    return fail(CoreError::sqlite("busy", 5));
  };
  const SpareCore spare;
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), std::move(s),
                     ui_prefs::default_ui_prefs(), spare.handles);
  CancelToken download;
  // The map holds its own token, yet cancelling it must show in the local one.
  state.download_cancels.emplace("model-a", download);
  shutdown_services(state);
  // A second call must add nothing, so the list keeps six entries and not twelve.
  shutdown_services(state);
  EXPECT_TRUE(state.shutdown_token.is_cancelled());
  EXPECT_TRUE(download.is_cancelled());
  EXPECT_TRUE(state.download_cancels.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"models", "bridge", "telemetry", "downstream", "https",
                                             "checkpoint"}));
}

TEST(Shutdown, StopsTheRunningModelServer) {
  namespace fs = std::filesystem;
  const zorv::testing::TempDir temp;
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "bin");
  // exec replaces the shell with the server, so the recorded process id is the server's own and
  // not that of a shell around it.
  ASSERT_TRUE(util::write_file_in_place(
      dir / "bin" / "llama-server",
      std::string("#!/bin/sh\nexec /usr/bin/python3 ") + ZORV_STUB_MODEL_SERVER + " \"$@\"\n"));
  fs::permissions(dir / "bin" / "llama-server", fs::perms::owner_all);
  ASSERT_TRUE(util::write_file_in_place(dir / "tiny-q4_k_m.gguf", "GGUF"));
  const core::HomeLayout home(dir / "home");
  ASSERT_TRUE(core::init_home_layout(home));
  auto handles = build_test_core(home);
  ASSERT_NE(handles, nullptr);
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
  // Read now, because the shutdown empties this record.
  const auto pid = static_cast<pid_t>(models::embed_llama_servers().server->pid);

  Subsystems s;
  wire_home_subsystems(s, home);
  wire_core_subsystems(s, handles);
  DesktopState state(home, std::move(s), ui_prefs::default_ui_prefs(), handles);
  shutdown_services(state);
  EXPECT_FALSE(models::embed_llama_servers().server.has_value());
  // Signal 0 sends nothing and only asks whether the process exists. A zombie still counts as
  // existing, so the server must have been reaped as well as ended.
  EXPECT_NE(::kill(pid, 0), 0) << "the server process is gone";
}

// A downstream server that ignores end of input and SIGTERM, with a grandchild that ignores
// SIGTERM too: after the shutdown none of them runs.
TEST(Shutdown, EndsTheDownstreamServersAndTheirGroups) {
  const zorv::testing::TempDir temp;
  const core::HomeLayout home(temp.path() / "home");
  ASSERT_TRUE(core::init_home_layout(home));
  auto handles = build_test_core(home);
  ASSERT_NE(handles, nullptr);
  Subsystems s;
  wire_home_subsystems(s, home);
  wire_core_subsystems(s, handles);
  mcp_pool::McpServerConfig config;
  config.name = "stubborn";
  const auto pid_file = temp.path() / "pids";
  config.transport.kind = mcp_pool::StdioTransport{
      "python3", {ZORV_HOSTILE_MCP_SERVER, "stubborn"}, {{"HOSTILE_PID_FILE", pid_file.string()}}};
  // The call makes the pool start the server, which leads to the process ids read below being
  // written.
  ASSERT_TRUE(handles->mcp->downstream().call_tool(config, "stubborn", "echo", nullptr,
                                                   std::chrono::seconds(10)));
  std::vector<pid_t> pids;
  for (int i = 0; i < 100 && pids.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The file may be incomplete on an early look, so each try reads it again from the start until
    // it holds two ids, the server's and the grandchild's.
    pids.clear();
    std::ifstream in(pid_file);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  }
  ASSERT_EQ(pids.size(), 2u);

  DesktopState state(home, std::move(s), ui_prefs::default_ui_prefs(), handles);
  shutdown_services(state);
  for (const pid_t pid : pids) {
    // Killed: gone, or a zombie until its new parent reaps it.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The name in brackets may itself hold spaces or a closing bracket, so the last bracket is
      // taken. In "42 (python3) Z 1" the state letter is two characters after it. A missing or
      // empty file counts as gone.
      const auto paren = text.rfind(')');
      gone = !stat || paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << pid;
  }
}

}  // namespace
}  // namespace zorv::desktop
