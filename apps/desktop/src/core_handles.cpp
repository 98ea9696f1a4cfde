#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "client/bridge_client.hpp"
#include "core_wiring.hpp"
#include "launcher/launcher.hpp"
#include "platform/shared_library.hpp"
#include "util/time.hpp"

namespace zorv::desktop {

namespace {

// The window tools run inside the one desktop program there is: they never start another
// desktop, they report this one's bridge.
ui_bridge::DesktopLaunchResult report_own_desktop(const std::filesystem::path& session_path,
                                                  std::uint64_t, bool visible) {
  const auto start = std::chrono::steady_clock::now();
  ui_bridge::DesktopLaunchResult r;
  r.visible = visible;
  const auto health =
      ui_bridge::ui_bridge_health(ui_bridge::build_bridge_http_client(session_path));
  if (ui_bridge::bridge_usable(health)) {
    r.ok = r.already_running = r.ready = true;
    r.pid = health.pid;
    r.port = health.port;
    r.message = "Zorv Desktop UI bridge is already active.";
  } else {
    r.message = "This zorv-desktop's UI bridge is not running; see its log.";
  }
  if (auto bin = platform::executable_dir()) {
    r.binary_path = (*bin / ui_bridge::kDesktopBinaryName).string();
  }
  r.elapsed_ms = util::elapsed_ms(start);
  return r;
}

}  // namespace

CoreHandles::CoreHandles(std::shared_ptr<app::ServiceContext> context_in,
                         std::shared_ptr<mcp_front::McpFront> mcp_in)
    : context(std::move(context_in)), mcp(std::move(mcp_in)) {}

Result<std::shared_ptr<CoreHandles>> CoreHandles::build(const core::HomeLayout& home) {
  auto context = app::build_service_context(home.root(), std::nullopt);
  if (!context) return fail(context.error());
  return over(std::move(*context));
}

std::shared_ptr<CoreHandles> CoreHandles::over(std::shared_ptr<app::ServiceContext> context) {
  if (!context) throw std::invalid_argument("the core needs a built context");
  auto mcp = mcp_front::mcp_front_over(context, report_own_desktop);
  return std::shared_ptr<CoreHandles>(new CoreHandles(std::move(context), std::move(mcp)));
}

}  // namespace zorv::desktop
