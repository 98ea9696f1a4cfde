#include "diagnostics/ui_bridge_port.hpp"

#include "client/bridge_client.hpp"
#include "error/core_error.hpp"
#include "util/unicode_space.hpp"

namespace zorv::diagnostics {

namespace {

// The bridge client of the window tools behind the checks' view of it.
class LiveBridgeClient final : public UiBridgeClient {
 public:
  explicit LiveBridgeClient(std::filesystem::path path)
      : path_(std::move(path)), client_(ui_bridge::build_bridge_http_client(path_)) {}

  [[nodiscard]] const std::filesystem::path& session_path() const override { return path_; }

  UiBridgeHealth health() override {
    UiBridgeHealth h = ui_bridge::ui_bridge_health(client_);
    // The checks name the file as every other path of theirs is named.
    h.session_path = error::lossy_path(path_);
    return h;
  }

  UiGetStateResponse get_state() override {
    const ui_bridge::UiResponse live =
        ui_bridge::send_ui_command(client_, ui_bridge::GetStateCommand{});
    UiGetStateResponse r;
    r.ok = live.ok;
    r.error_code = live.error_code;
    r.error_message = live.error_message;
    r.remediation_hint = live.remediation_hint;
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
