#include <exception>

#include <spdlog/spdlog.h>

#include "desktop_state.hpp"

namespace zorv::desktop {

namespace {

// No step may stop the sequence.
template <class F>
void step(const char* name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    spdlog::debug("shutdown step {} failed: {}", name, e.what());
  } catch (...) {
    spdlog::debug("shutdown step {} failed", name);
  }
}

}  // namespace

bool ShutdownOnce::run(const std::function<void()>& steps) {
  if (started_.exchange(true)) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return false;
  }
  step("all", steps);
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  return true;
}

void shutdown_services(DesktopState& state) {
  state.shutdown.run([&state] {
    const Subsystems& s = state.subsystems;
    state.shutdown_token.cancel();
    step("downloads", [&] {
      std::lock_guard lock(state.download_cancels_mutex);
      for (auto& [id, token] : state.download_cancels) token.cancel();
      state.download_cancels.clear();
    });
    step("models", [&] { s.unload_idle_models(0, true); });
    step("ui bridge", [&] { s.stop_ui_bridge_server(); });
    step("telemetry", [&] { s.wait_telemetry_task(); });
    step("https", [&] { s.shutdown_https_mcp_server(); });
    step("checkpoint", [&] { (void)s.checkpoint_all_dbs(); });
  });
}

}  // namespace zorv::desktop
