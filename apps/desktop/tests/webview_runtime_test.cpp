#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "webview_runtime.hpp"

namespace zorv::desktop {
namespace {

const std::string kAll =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// The engine reads the whole environment variable when it is set and otherwise only the
// arguments after the marker; the report says what it read, not what the program meant.
TEST(WebviewRuntime, ReportsOnlyTheSwitchesTheEngineReads) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string engine_args;
    bool args_present;
  };
  const std::vector<Case> cases = {
      // Switches without the marker never reach the engine.
      {{"--hidden-tray", "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows"},
       std::nullopt,
       "",
       false},
      {{"--hidden-tray", "--webEngineArgs", "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows"},
       std::nullopt,
       kAll,
       true},
      // A set variable, even an empty one, replaces the command line.
      {{"--webEngineArgs", "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows"},
       "",
       "",
       false},
      {{"--hidden-tray"}, "--ignore-gpu-blocklist " + kAll, "--ignore-gpu-blocklist " + kAll, true},
  };
  for (const auto& c : cases) {
    const auto runtime = describe_webview_runtime(EngineLaunch{c.args, c.env}, true);
    EXPECT_EQ(runtime.additional_browser_args, c.engine_args);
    UiWindowState state;
    apply_webview_runtime(runtime, state);
    EXPECT_EQ(state.webview_args_present, c.args_present) << c.engine_args;
    EXPECT_TRUE(state.background_throttling_disabled);
  }
  UiWindowState frozen;
  apply_webview_runtime(describe_webview_runtime(EngineLaunch{}, false), frozen);
  EXPECT_FALSE(frozen.background_throttling_disabled);
}

TEST(WebviewRuntime, ThrottlingSwitchesGoWhereTheEngineReadsThem) {
  // On the command line, after the marker, which is added once.
  auto launch = with_throttling_switches(EngineLaunch{{"--hidden-tray"}, std::nullopt});
  EXPECT_EQ(launch.app_args,
            (std::vector<std::string>{
                "--hidden-tray", "--webEngineArgs", "--disable-background-timer-throttling",
                "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows"}));
  EXPECT_FALSE(launch.env_flags);
  EXPECT_EQ(with_throttling_switches(launch).app_args, launch.app_args);

  // Switches of the user after an existing marker are kept and not repeated.
  launch = with_throttling_switches(EngineLaunch{
      {"--webEngineArgs", "--remote-debugging-port=9222", "--disable-renderer-backgrounding"},
      std::nullopt});
  EXPECT_EQ(
      launch.app_args,
      (std::vector<std::string>{
          "--webEngineArgs", "--remote-debugging-port=9222", "--disable-renderer-backgrounding",
          "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows"}));

  // With the variable set, into the variable; the command line is left alone.
  launch = with_throttling_switches(
      EngineLaunch{{"--hidden-tray"}, "--ignore-gpu-blocklist --disable-renderer-backgrounding"});
  EXPECT_EQ(launch.app_args, std::vector<std::string>{"--hidden-tray"});
  EXPECT_EQ(launch.env_flags,
            "--ignore-gpu-blocklist --disable-renderer-backgrounding "
            "--disable-background-timer-throttling --disable-backgrounding-occluded-windows");
  for (const auto& env : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    UiWindowState state;
    apply_webview_runtime(
        describe_webview_runtime(with_throttling_switches(EngineLaunch{{}, env}), true), state);
    EXPECT_TRUE(state.webview_args_present);
  }
}

TEST(WebviewRuntime, SoftwareRenderersAreMesasLlvmpipeAndSoftpipe) {
  for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Mesa LLVMPIPE"}) {
    EXPECT_TRUE(is_software_gl_renderer(name)) << name;
  }
  for (const char* name : {"", "NVIDIA GeForce RTX 3060/PCIe/SSE2",
                           "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "virgl"}) {
    EXPECT_FALSE(is_software_gl_renderer(name)) << name;
  }
}

// Once the application exists only the variable can still reach the engine: the switch goes
// there, with whatever the engine would have read from the command line, exactly once.
TEST(WebviewRuntime, BlocklistSwitchGoesWhereTheEngineStillReads) {
  struct Case {
    EngineLaunch launch;
    std::string env;
  };
  const std::vector<Case> cases = {
      {with_throttling_switches(EngineLaunch{{"--hidden-tray"}, std::nullopt}),
       kAll + " --ignore-gpu-blocklist"},
      {with_throttling_switches(EngineLaunch{{}, "--foo"}),
       "--foo " + kAll + " --ignore-gpu-blocklist"},
      {EngineLaunch{{}, std::nullopt}, "--ignore-gpu-blocklist"},
      {EngineLaunch{{"--webEngineArgs", "--ignore-gpu-blocklist"}, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    const auto out = with_gpu_blocklist_ignored(c.launch);
    EXPECT_EQ(out.app_args, c.launch.app_args);
    if (c.env.empty()) {
      EXPECT_EQ(out.env_flags, c.launch.env_flags) << "already present: unchanged";
      continue;
    }
    EXPECT_EQ(out.env_flags, c.env);
    EXPECT_EQ(with_gpu_blocklist_ignored(out).env_flags, out.env_flags);
    UiWindowState state;
    apply_webview_runtime(describe_webview_runtime(out, true), state);
    EXPECT_EQ(state.webview_args_present,
              c.env.find("--disable-renderer-backgrounding") != std::string::npos)
        << c.env;
  }
}

}  // namespace
}  // namespace zorv::desktop
