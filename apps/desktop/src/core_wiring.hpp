#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/service_context.hpp"
#include "https/https_server.hpp"
#include "mcp_front/mcp_front.hpp"
#include "periodic_task.hpp"
#include "subsystems.hpp"
#include "telemetry/bridge.hpp"
#include "telemetry/emitter.hpp"
#include "telemetry/registry_refresh.hpp"
#include "window_visibility.hpp"

// The desktop's wiring to the core. The handle is built in core_handles.cpp, the ports in
// core_wiring.cpp, the agent registry's sources in agent_registry_wiring.cpp and the sleep
// policy's calls in sleep_wiring.cpp.

namespace zorv::desktop {

// The one handle from the desktop to the core, which exists only once start-up built the core:
// the service context and the MCP side over it and the telemetry bridge (never null), then what
// start-up adds as it starts the services that run over them (the HTTPS server's control, the
// running telemetry emitter, the UI bridge), and the window's visibility as the sleep policy
// sees it. The window commands reach the core through it; the ports (subsystems.hpp) that need
// the core are wired over it.
class CoreHandles {
 public:
  // The core of `home`: its service context and the MCP side over it.
  static Result<std::shared_ptr<CoreHandles>> build(const core::HomeLayout& home);
  // The core over a context built already, whose services a test may have replaced first.
  static std::shared_ptr<CoreHandles> over(std::shared_ptr<app::ServiceContext> context);

  CoreHandles(const CoreHandles&) = delete;
  CoreHandles& operator=(const CoreHandles&) = delete;

  // The services the window commands share with the MCP tools.
  const std::shared_ptr<app::ServiceContext> context;
  // The MCP side over the same context: what the HTTPS server serves, the downstream pool.
  const std::shared_ptr<mcp_front::McpFront> mcp;
  // Null until the HTTPS server started.
  std::shared_ptr<https::HttpsServerControl> https_server;
  // The HTTPS server's periodic chat sync, started with the server.
  std::unique_ptr<PeriodicTask> https_tick;
  // Empty until start-up replays the telemetry log into it and adds the agent registry's
  // satellites; it guards itself.
  const std::shared_ptr<telemetry::SharedTelemetryBridge> telemetry_bridge =
      telemetry::new_shared_telemetry_bridge();
  // Guards telemetry_task.
  std::mutex telemetry_task_mutex;
  std::unique_ptr<telemetry::TelemetryEmitter> telemetry_task;
  // Guards ui_bridge.
  std::mutex ui_bridge_mutex;
  std::unique_ptr<ui_bridge::UiBridgeServerHandle> ui_bridge;
  // The desktop's own cell, handed to each sleep evaluation; thread-safe itself.
  WindowVisibility window_visibility;

 private:
  CoreHandles(std::shared_ptr<app::ServiceContext> context,
              std::shared_ptr<mcp_front::McpFront> mcp);
};

// Puts the operations that need no core into `s`: the preferences, the manifest pins, the
// machine probe and the model configuration's files (start-up's steps before the core exists),
// and the pushes of the memory repository of `home` (its portable part only) and of the linked
// skills repository.
void wire_home_subsystems(Subsystems& s, const core::HomeLayout& home);
// Puts the real operations that run against `core` into `s`, one port group after the other
// (the order matters where a group calls into one wired before it).
void wire_core_subsystems(Subsystems& s, std::shared_ptr<CoreHandles> core);

// Where an agent-registry refresh reads the skills, the built-in agent's database and the
// custom agents; the database is reached through `core`'s service context.
telemetry::AgentRegistrySources agent_registry_sources(std::shared_ptr<CoreHandles> core);
// Adds to the telemetry bridge the satellites of skills, MCP servers and custom agents that
// appeared since start-up.
void refresh_agent_registry(const core::HomeLayout& home, const std::shared_ptr<CoreHandles>& core);

// The sleep policy's power figures under `prefs` and its verdict for one evaluation, with the
// window's visibility from `handles`: what the scheduler's ports and the sleep commands ask.
PowerStatus power_status_under(const ui_prefs::UiPrefs& prefs);
SleepStatus evaluate_sleep(const CoreHandles& handles, std::uint64_t idle_secs,
                           std::uint64_t deep_secs, bool battery_saver, bool probe_gpu);
// Manual sleep on, or off with both idle clocks starting again from now.
void set_manual_sleep(bool on);
// Records the window's visibility; showing it counts as use of the program.
void set_window_visible(CoreHandles& handles, bool visible);

}  // namespace zorv::desktop
