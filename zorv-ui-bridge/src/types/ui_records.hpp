#pragma once

// The bridge's reply records: the answer to one command, the page state it carries, the
// targets it lists, and the client's health report. Written in declaration order; the MCP
// tools hand them out with sorted keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "util/json.hpp"

namespace zorv::ui_bridge {

struct UiRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct UiSelectOption {
  std::string value;
  std::string label;
  bool selected = false;
};

struct UiElementRef {
  std::string id;
  std::string tag;
  std::string role;
  std::string label;
  bool visible = false;
  bool disabled = false;
  std::optional<std::string> value;
  std::optional<std::string> tab;
  std::optional<UiRect> rect;
  std::optional<std::vector<UiSelectOption>> options;  // key left out when absent
};

struct UiWindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool background_throttling_disabled = false;
  bool webview_args_present = false;
};

struct UiStateSnapshot {
  std::string active_tab;
  std::string theme;
  bool wizard_open = false;
  bool inspect_drawer_open = false;
  std::optional<std::string> selected_satellite_id;
  UiWindowState window;
  std::uint64_t target_count = 0;
  std::vector<std::string> targets_preview;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::string> overlay_last_action;
};

struct UiResponse {
  std::string request_id;
  bool ok = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> remediation_hint;
  std::uint64_t latency_ms = 0;
  std::optional<UiStateSnapshot> state;
  std::optional<std::vector<UiElementRef>> targets;
  std::optional<json::Value> data;  // never holds JSON null

  // A failure made outside the page: a code and a message always, no state, targets or data.
  static UiResponse error(std::string request_id, std::string error_code, std::string error_message,
                          std::optional<std::string> remediation_hint, std::uint64_t latency_ms);
};

struct UiBridgeHealth {
  bool reachable = false;
  bool authenticated = false;
  bool stale_session = false;
  std::uint64_t latency_ms = 0;
  std::string session_path;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<std::string> background_throttling;
  std::optional<std::string> additional_browser_args;
  std::optional<UiWindowState> window;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> remediation_hint;
};

json::Value to_json(const UiRect& r);
json::Value to_json(const UiSelectOption& o);
json::Value to_json(const UiElementRef& e);
json::Value to_json(const UiWindowState& w);
json::Value to_json(const UiStateSnapshot& s);
json::Value to_json(const UiResponse& r);
json::Value to_json(const UiBridgeHealth& h);

// The compact text of a reply, members in declaration order.
std::string write_response(const UiResponse& r);

Result<UiWindowState> decode_window_state(const json::Value& value);
Result<UiStateSnapshot> decode_state_snapshot(const json::Value& value);
Result<UiResponse> decode_response(const json::Value& value);
// One whole document holding one reply, nothing but white space after it.
Result<UiResponse> read_response(std::string_view text);

}  // namespace zorv::ui_bridge
