#pragma once

// What the diagnostics need of the UI bridge client: its health record and one get_state
// command. Tests put their own client behind this view; the program uses the real one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "types/session_file.hpp"
#include "types/ui_records.hpp"

namespace zorv::diagnostics {

// The web engine's switches that keep a hidden or covered page's timers and renderer running.
inline constexpr const auto& kRequiredBrowserArgs = ui_bridge::kWebviewBrowserArgs;

// The bridge client's own health record: the checks read it as the client reports it.
using UiBridgeHealth = ui_bridge::UiBridgeHealth;

// The parts of a get_state answer the checks read.
struct UiStateAnswer {
  bool focused = false;
  std::uint64_t target_count = 0;
};
struct UiGetStateResponse {
  bool ok = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> remediation_hint;
  std::uint64_t latency_ms = 0;
  std::optional<UiStateAnswer> state;
};

class UiBridgeClient {
 public:
  virtual ~UiBridgeClient() = default;
  [[nodiscard]] virtual const std::filesystem::path& session_path() const = 0;
  // Never fails: every problem is described inside the record.
  virtual UiBridgeHealth health() = 0;
  virtual UiGetStateResponse get_state() = 0;
};

// The bridge client of the window tools, bound to the session file.
std::unique_ptr<UiBridgeClient> build_bridge_http_client(std::filesystem::path session_file);

}  // namespace zorv::diagnostics
