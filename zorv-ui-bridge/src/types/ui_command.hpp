#pragma once

// The commands an agent sends to the desktop window, and the envelope that pairs one command
// with the request id its reply comes back under.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/core_error.hpp"
#include "util/json.hpp"

namespace zorv::ui_bridge {

struct PingCommand {};
struct GetStateCommand {};
struct ListTargetsCommand {
  std::optional<std::string> filter;
  std::optional<std::string> tab;
};
struct NavigateCommand {
  std::string tab;
};
struct ClickCommand {
  std::string target_id;
};
struct FillCommand {
  std::string target_id;
  std::string value;
  bool submit = false;
};
struct HighlightNodeCommand {
  std::string node_id;
  std::optional<std::string> label;
  std::optional<std::uint64_t> duration_ms;
};
struct CaptureViewCommand {
  bool include_targets = true;
};
struct FocusWindowCommand {};

// Alternatives in the order of their action names below.
using UiCommand =
    std::variant<PingCommand, GetStateCommand, ListTargetsCommand, NavigateCommand, ClickCommand,
                 FillCommand, HighlightNodeCommand, CaptureViewCommand, FocusWindowCommand>;

inline constexpr std::string_view kUiActionNames[] = {
    "ping", "get_state",      "list_targets", "navigate",     "click",
    "fill", "highlight_node", "capture_view", "focus_window",
};

std::string_view action_name(const UiCommand& command);

struct UiCommandEnvelope {
  std::string request_id;
  UiCommand command;
};

// Every field written, absent optionals as null, keys in declaration order after "action".
json::Value to_json(const UiCommand& command);
json::Value to_json(const UiCommandEnvelope& envelope);
// The compact canonical text: {"request_id":...,"command":{"action":...}}.
std::string encode_envelope(const UiCommandEnvelope& envelope);

// Why a body is not an envelope: not JSON at all (Syntax), or JSON of the wrong shape (Data).
// `field` names the envelope field the error lies in, when it lies in one.
struct EnvelopeError {
  enum class Kind : std::uint8_t { Syntax, Data };
  Kind kind = Kind::Data;
  std::optional<std::string> field;
  std::string message;
};

Result<UiCommand> decode_command(const json::Value& value);
std::expected<UiCommandEnvelope, EnvelopeError> decode_envelope(std::string_view text);

}  // namespace zorv::ui_bridge
