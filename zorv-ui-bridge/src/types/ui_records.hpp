#pragma once

// The bridge's reply records: the answer to one command, the page state it carries, the
// targets it lists, and the client's health report. Each is one record_kit description below;
// written in declaration order, the MCP tools hand them out with sorted keys. They read as an
// object (unknown keys ignored, fields in declaration order) or as an array of the fields that
// may end early only where the rest are not required.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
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
  std::optional<Json> data;  // never holds JSON null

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

// An error's own words, without the kind's prefix of the display form: the bridge's texts
// quote decoder and transport messages verbatim.
std::string error_text(const CoreError& error);

// A record of the bridge read from the program's ordered JSON by its description; a failure is
// a JSON error carrying the decoder's text.
template <class R>
Result<R> decode_bridge_record(const json::Value& value) {
  auto decoded = record_kit::decode_record<R>(Json(value));
  if (!decoded) return std::unexpected(CoreError::json(std::move(decoded.error())));
  return std::move(*decoded);
}

Result<UiWindowState> decode_window_state(const json::Value& value);
Result<UiStateSnapshot> decode_state_snapshot(const json::Value& value);
Result<UiResponse> decode_response(const json::Value& value);
// One whole document holding one reply, nothing but white space after it.
Result<UiResponse> read_response(std::string_view text);

}  // namespace zorv::ui_bridge

namespace zorv::record_kit {

// What every bridge record shares: fields read in declaration order, the array form checked
// whole with the record's own length text.
struct UiBridgeRecordInfo {
  static constexpr bool declaration_order = true;
};

template <>
struct RecordInfo<ui_bridge::UiRect> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiRect";
  static constexpr std::string_view type_id = "ui_bridge::UiRect";
  static constexpr std::string_view array_form = "struct UiRect";
  static const auto& fields() {
    using R = ui_bridge::UiRect;
    static const auto f = std::tuple{required("x", &R::x), required("y", &R::y),
                                     required("width", &R::width), required("height", &R::height)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::UiSelectOption> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiSelectOption";
  static constexpr std::string_view type_id = "ui_bridge::UiSelectOption";
  static constexpr std::string_view array_form = "struct UiSelectOption";
  static const auto& fields() {
    using R = ui_bridge::UiSelectOption;
    static const auto f = std::tuple{required("value", &R::value), required("label", &R::label),
                                     defaulted("selected", &R::selected, false)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::UiElementRef> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiElementRef";
  static constexpr std::string_view type_id = "ui_bridge::UiElementRef";
  static constexpr std::string_view array_form = "struct UiElementRef";
  static const auto& fields() {
    using R = ui_bridge::UiElementRef;
    static const auto f =
        std::tuple{required("id", &R::id), required("tag", &R::tag), required("role", &R::role),
                   required("label", &R::label), required("visible", &R::visible),
                   required("disabled", &R::disabled), optional("value", &R::value),
                   optional("tab", &R::tab), optional("rect", &R::rect),
                   // Only a select lists its options; the key is left out for every other target.
                   omitted_when_none(nullable("options", &R::options))};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::UiWindowState> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiWindowState";
  static constexpr std::string_view type_id = "ui_bridge::UiWindowState";
  static constexpr std::string_view array_form = "struct UiWindowState";
  static const auto& fields() {
    using R = ui_bridge::UiWindowState;
    static const auto f =
        std::tuple{required("visible", &R::visible), required("focused", &R::focused),
                   required("minimized", &R::minimized),
                   required("background_throttling_disabled", &R::background_throttling_disabled),
                   required("webview_args_present", &R::webview_args_present)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::UiStateSnapshot> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiStateSnapshot";
  static constexpr std::string_view type_id = "ui_bridge::UiStateSnapshot";
  static constexpr std::string_view array_form = "struct UiStateSnapshot";
  static const auto& fields() {
    using R = ui_bridge::UiStateSnapshot;
    static const auto f =
        std::tuple{required("active_tab", &R::active_tab),
                   required("theme", &R::theme),
                   required("wizard_open", &R::wizard_open),
                   required("inspect_drawer_open", &R::inspect_drawer_open),
                   optional("selected_satellite_id", &R::selected_satellite_id),
                   required("window", &R::window),
                   required("target_count", &R::target_count),
                   defaulted("targets_preview", &R::targets_preview, std::vector<std::string>{}),
                   u64_field(required("timestamp_ms", &R::timestamp_ms)),
                   optional("overlay_last_action", &R::overlay_last_action)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::UiResponse> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiResponse";
  static constexpr std::string_view type_id = "ui_bridge::UiResponse";
  static constexpr std::string_view array_form = "struct UiResponse";
  static const auto& fields() {
    using R = ui_bridge::UiResponse;
    static const auto f = std::tuple{required("request_id", &R::request_id),
                                     required("ok", &R::ok),
                                     optional("error_code", &R::error_code),
                                     optional("error_message", &R::error_message),
                                     optional("remediation_hint", &R::remediation_hint),
                                     u64_field(defaulted("latency_ms", &R::latency_ms, 0U)),
                                     optional("state", &R::state),
                                     optional("targets", &R::targets),
                                     optional("data", &R::data)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::UiBridgeHealth> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiBridgeHealth";
  static constexpr std::string_view type_id = "ui_bridge::UiBridgeHealth";
  static constexpr std::string_view array_form = "struct UiBridgeHealth";
  static const auto& fields() {
    using R = ui_bridge::UiBridgeHealth;
    static const auto f =
        std::tuple{required("reachable", &R::reachable),
                   required("authenticated", &R::authenticated),
                   required("stale_session", &R::stale_session),
                   u64_field(required("latency_ms", &R::latency_ms)),
                   required("session_path", &R::session_path),
                   optional("pid", &R::pid),
                   optional("port", &R::port),
                   optional("background_throttling", &R::background_throttling),
                   optional("additional_browser_args", &R::additional_browser_args),
                   optional("window", &R::window),
                   optional("error_code", &R::error_code),
                   optional("error_message", &R::error_message),
                   optional("remediation_hint", &R::remediation_hint)};
    return f;
  }
};

}  // namespace zorv::record_kit
