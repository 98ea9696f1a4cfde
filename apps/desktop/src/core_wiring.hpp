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

namespace zorv::desktop {

// The one handle from the desktop to the core: the services of the other subsystems that
// start-up builds and the program keeps until it ends (the service context, the MCP side over
// it, the HTTPS server's control, the telemetry bridge and the running telemetry emitter), and
// the window's visibility as the sleep policy sees it. The window commands reach the core
// through it; the ports (subsystems.hpp) are wired over it.
struct CoreHandles {
  // The services the window commands share with the MCP tools.
  std::shared_ptr<app::ServiceContext> context;
  // The MCP side over the same context: what the HTTPS server serves, the downstream pool.
  std::shared_ptr<mcp_front::McpFront> mcp;
  std::shared_ptr<https::HttpsServerControl> https_server;
  // The HTTPS server's periodic chat sync, started with the server.
  std::unique_ptr<PeriodicTask> https_tick;
  std::shared_ptr<telemetry::SharedTelemetryBridge> telemetry_bridge;
  // Guards telemetry_task.
  std::mutex telemetry_task_mutex;
  std::unique_ptr<telemetry::TelemetryEmitter> telemetry_task;
  // Guards ui_bridge.
  std::mutex ui_bridge_mutex;
  std::unique_ptr<ui_bridge::UiBridgeServerHandle> ui_bridge;
  // The desktop's own cell, handed to each sleep evaluation; thread-safe itself.
  WindowVisibility window_visibility;
};

// The failure of a call that needs the service context before start-up built it.
inline constexpr std::string_view kNoAppState = "application state is not built";
CoreError no_app_state();
// The service context's database router; no_app_state() until start-up built it.
Result<std::shared_ptr<storage::DbRouter>> router_of(const CoreHandles& handles);

// Puts the real operations of the subsystems that are part of the program into `s`, one port
// group after the other (the order matters where a group calls into one wired before it).
// Entries run against `handles`, which start-up fills step by step.
void wire_core_subsystems(Subsystems& s, std::shared_ptr<CoreHandles> handles);
// The memory repository of `home`: the scheduled push stages its portable part only.
void wire_memory_repo_subsystems(Subsystems& s, const core::HomeLayout& home);

// Where an agent-registry refresh reads the skills, the built-in agent's database and the
// custom agents; the database is reached through `handles`' service context.
telemetry::AgentRegistrySources agent_registry_sources(std::shared_ptr<CoreHandles> handles);
// Adds to the telemetry bridge the satellites of skills, MCP servers and custom agents that
// appeared since start-up; nothing before start-up prepared the bridge.
void refresh_agent_registry(const core::HomeLayout& home,
                            const std::shared_ptr<CoreHandles>& handles);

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
