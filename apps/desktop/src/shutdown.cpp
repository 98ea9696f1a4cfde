#include <exception>

#include <spdlog/spdlog.h>

#include "desktop_state.hpp"
#include "platform/process.hpp"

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
    step("models", [&] { s.models.unload_idle(0, true); });
    step("ui bridge", [&] { s.ui_bridge.stop(); });
    step("telemetry", [&] { s.telemetry.stop_emitter(); });
    // Before the HTTPS server: its workers wait for their calls, and a call waiting on a
    // downstream server ends only when that server's session is closed.
    step("downstream", [&] { s.https.close_downstream(); });
    step("https", [&] { s.https.shutdown(); });
    // Whatever child is left (one whose owner never stopped it) goes with its process group.
    step("children", [] { platform::stop_child_groups(); });
    step("checkpoint", [&] { (void)s.storage.checkpoint_all(); });
  });
}

}  // namespace zorv::desktop
