#include "diagnostics/ui_bridge_port.hpp"

#include "client/bridge_client.hpp"
#include "error/core_error.hpp"
#include "util/unicode_space.hpp"

namespace zorv::diagnostics {

namespace {

std::optional<std::string> copy(const std::optional<std::string>& v) {
  return v;
}

// The bridge client of the window tools behind the checks' view of it.
class LiveBridgeClient final : public UiBridgeClient {
 public:
  explicit LiveBridgeClient(std::filesystem::path path)
      : path_(std::move(path)), client_(ui_bridge::build_bridge_http_client(path_)) {}

  [[nodiscard]] const std::filesystem::path& session_path() const override { return path_; }

  UiBridgeHealth health() override {
    const ui_bridge::UiBridgeHealth live = ui_bridge::ui_bridge_health(client_);
    UiBridgeHealth h;
    h.reachable = live.reachable;
    h.authenticated = live.authenticated;
    h.stale_session = live.stale_session;
    h.session_path = error::lossy_path(path_);
    h.port = live.port;
    h.latency_ms = live.latency_ms;
    h.background_throttling = copy(live.background_throttling);
    h.additional_browser_args = copy(live.additional_browser_args);
    h.error_code = copy(live.error_code);
    h.error_message = copy(live.error_message);
    h.remediation_hint = copy(live.remediation_hint);
    return h;
  }

  UiGetStateResponse get_state() override {
    const ui_bridge::UiResponse live =
        ui_bridge::send_ui_command(client_, ui_bridge::GetStateCommand{});
    UiGetStateResponse r;
    r.ok = live.ok;
    r.error_code = copy(live.error_code);
    r.error_message = copy(live.error_message);
    r.remediation_hint = copy(live.remediation_hint);
    r.latency_ms = live.latency_ms;
    if (live.state) r.state = UiStateAnswer{live.state->window.focused, live.state->target_count};
    return r;
  }

 private:
  std::filesystem::path path_;
  ui_bridge::UiBridgeClient client_;
};

}  // namespace

std::unique_ptr<UiBridgeClient> build_bridge_http_client(std::filesystem::path session_file) {
  return std::make_unique<LiveBridgeClient>(std::move(session_file));
}

}  // namespace zorv::diagnostics
