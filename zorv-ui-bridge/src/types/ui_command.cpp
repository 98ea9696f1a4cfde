/*
 * Converts UI commands and their envelopes to JSON and back. The position of an action name in
 * kUiActionNames is the index of its alternative in UiCommand, and a field table for each
 * alternative covers the rest. Decoding runs from the envelope to the command, then from the
 * action name to an index and on to that alternative's fields; encoding walks the same tables the
 * other way. A new command therefore needs a table here and an entry at the same position in both
 * lists.
 */
#include "types/ui_command.hpp"

#include <array>

#include "record_kit/record.hpp"
#include "types/ui_records.hpp"

namespace zorv::record_kit {

// The commands' fields; the action name beside them is the variant's tag, read and written by
// the command's own code below. An array form is the action followed by these fields.

// The commands without fields.
struct UiFieldlessCommandInfo : UiBridgeRecordInfo {
  // An empty table writes an object without keys, so to_json leaves such a command with its action
  // alone.
  static const std::tuple<>& fields() {
    static const std::tuple<> f;
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::PingCommand> : UiFieldlessCommandInfo {
  static constexpr std::string_view name = "UiCommand::Ping";
  static constexpr std::string_view type_id = "ui_bridge::PingCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::Ping";
};

template <>
struct RecordInfo<ui_bridge::GetStateCommand> : UiFieldlessCommandInfo {
  static constexpr std::string_view name = "UiCommand::GetState";
  static constexpr std::string_view type_id = "ui_bridge::GetStateCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::GetState";
};

template <>
struct RecordInfo<ui_bridge::ListTargetsCommand> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiCommand::ListTargets";
  static constexpr std::string_view type_id = "ui_bridge::ListTargetsCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::ListTargets";
  static const auto& fields() {
    using R = ui_bridge::ListTargetsCommand;
    // The order also sets the array positions: in ["list_targets","x"] the "x" is the filter, not
    // the tab.
    static const auto f = std::tuple{optional("filter", &R::filter), optional("tab", &R::tab)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::NavigateCommand> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiCommand::Navigate";
  static constexpr std::string_view type_id = "ui_bridge::NavigateCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::Navigate";
  static const auto& fields() {
    using R = ui_bridge::NavigateCommand;
    static const auto f = std::tuple{required("tab", &R::tab)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::ClickCommand> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiCommand::Click";
  static constexpr std::string_view type_id = "ui_bridge::ClickCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::Click";
  static const auto& fields() {
    using R = ui_bridge::ClickCommand;
    static const auto f = std::tuple{required("target_id", &R::target_id)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::FillCommand> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiCommand::Fill";
  static constexpr std::string_view type_id = "ui_bridge::FillCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::Fill";
  static const auto& fields() {
    using R = ui_bridge::FillCommand;
    // Since submit has a default, ["fill","name","Ann"] is complete and leaves it false.
    static const auto f =
        std::tuple{required("target_id", &R::target_id), required("value", &R::value),
                   defaulted("submit", &R::submit, false)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::HighlightNodeCommand> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiCommand::HighlightNode";
  static constexpr std::string_view type_id = "ui_bridge::HighlightNodeCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::HighlightNode";
  static const auto& fields() {
    using R = ui_bridge::HighlightNodeCommand;
    // In the array form duration_ms comes third, so it can be given only with an element for label
    // before it.
    static const auto f = std::tuple{required("node_id", &R::node_id), optional("label", &R::label),
                                     u64_field(optional("duration_ms", &R::duration_ms))};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::CaptureViewCommand> : UiBridgeRecordInfo {
  static constexpr std::string_view name = "UiCommand::CaptureView";
  static constexpr std::string_view type_id = "ui_bridge::CaptureViewCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::CaptureView";
  static const auto& fields() {
    using R = ui_bridge::CaptureViewCommand;
    // The default repeats the initializer in CaptureViewCommand; keep the two equal, or a decoded
    // command and one built in code would differ.
    static const auto f = std::tuple{defaulted("include_targets", &R::include_targets, true)};
    return f;
  }
};

template <>
struct RecordInfo<ui_bridge::FocusWindowCommand> : UiFieldlessCommandInfo {
  static constexpr std::string_view name = "UiCommand::FocusWindow";
  static constexpr std::string_view type_id = "ui_bridge::FocusWindowCommand";
  static constexpr std::string_view array_form = "struct variant UiCommand::FocusWindow";
};

}  // namespace zorv::record_kit

namespace zorv::ui_bridge {

namespace {

using json::Value;

// The command of the alternative `index`, its fields read from an object or an array by the
// alternative's description.
template <std::size_t I = 0>
Result<UiCommand> decode_alternative(std::size_t index, const Json& fields) {
  // Turns a run-time index into a compile-time type by recursion: index 3 passes I = 0, 1 and 2,
  // then decodes a NavigateCommand at I = 3. The last alternative still instantiates one step
  // more, and the else branch ends the recursion there.
  if constexpr (I < std::variant_size_v<UiCommand>) {
    if (index != I) return decode_alternative<I + 1>(index, fields);
    using C = std::variant_alternative_t<I, UiCommand>;
    C command{};
    if (auto s = record_kit::ValueTraits<C>::decode(fields, command); !s) {
      // Wrapped as a JSON error so that a bad field reaches the caller in the same form as a bad
      // action name.
      return std::unexpected(CoreError::json(std::move(s.error())));
    }
    return command;
  } else {
    return std::unexpected(CoreError::json("no such command"));
  }
}

// The alternative an action name selects.
Result<std::size_t> action_index(const Value& name) {
  if (!name.is_string()) return std::unexpected(json::invalid_type(name, "variant identifier"));
  const auto& text = name.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kUiActionNames); ++i) {
    // The match is exact and case-sensitive: "list_targets" gives 2, the index of
    // ListTargetsCommand, while "List_Targets" is an unknown variant.
    if (kUiActionNames[i] == text) return i;
  }
  return std::unexpected(json::unknown_variant(text, kUiActionNames));
}

}  // namespace

std::string_view action_name(const UiCommand& command) {
  // Relies on the names and the alternatives sharing one order: a FillCommand has index 5, which
  // is "fill".
  return kUiActionNames[command.index()];
}

json::Value to_json(const UiCommand& command) {
  Value out = Value::object();
  // Set before the fields so that it comes first in the text, as in
  // {"action":"navigate","tab":"logs"}.
  out["action"] = std::string(action_name(command));
  std::visit(
      [&out](const auto& c) {
        // Held in a local because items() only refers to the object, which has to live as long as
        // the loop.
        const json::Value fields = record_kit::write_record_ordered(c);
        for (const auto& [key, value] : fields.items()) out[key] = value;
      },
      command);
  return out;
}

json::Value to_json(const UiCommandEnvelope& envelope) {
  Value out = Value::object();
  out["request_id"] = envelope.request_id;
  out["command"] = to_json(envelope.command);
  return out;
}

std::string encode_envelope(const UiCommandEnvelope& envelope) {
  return json::write_compact(to_json(envelope));
}

Result<UiCommand> decode_command(const json::Value& value) {
  if (value.is_array()) {
    // An empty array has no element for the tag, so it gets the same error as an object without
    // "action".
    if (value.empty()) return std::unexpected(json::missing_field("action"));
    auto index = action_index(value[0]);
    if (!index) return std::unexpected(std::move(index.error()));
    Json rest = Json::array();
    // Drops the action so that positions match the field table: ["click","b7"] is decoded from
    // ["b7"].
    for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(Json(value[i]));
    return decode_alternative(*index, rest);
  }
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, "internally tagged enum UiCommand"));
  }
  const auto found = value.find("action");
  if (found == value.end()) return std::unexpected(json::missing_field("action"));
  auto index = action_index(*found);
  if (!index) return std::unexpected(std::move(index.error()));
  // The whole object is passed on, "action" included, so this depends on the field reading to
  // ignore keys that are not in the table.
  return decode_alternative(*index, Json(value));
}

// Values that were given are checked before absences are reported. For {"request_id":7} the error
// is therefore the wrong type of request_id, not the missing command.
std::expected<UiCommandEnvelope, EnvelopeError> decode_envelope(std::string_view text) {
  using Kind = EnvelopeError::Kind;
  auto parsed = json::parse(text);
  if (!parsed) {
    std::string message = error_text(parsed.error());
    // A repeated key is a shape error of the record, not a broken document.
    const bool duplicate = message.starts_with("duplicate field");
    return std::unexpected(
        EnvelopeError{duplicate ? Kind::Data : Kind::Syntax, std::nullopt, std::move(message)});
  }
  const Value& v = *parsed;
  auto data_error = [](std::optional<std::string> field, const CoreError& e) {
    return std::unexpected(EnvelopeError{Kind::Data, std::move(field), error_text(e)});
  };
  const Value* request_id = nullptr;
  const Value* command = nullptr;
  if (v.is_array()) {
    if (v.size() > 2) {
      // Extra elements count as Syntax although the text has already parsed, unlike an array that
      // is too short, which is Data.
      return std::unexpected(
          EnvelopeError{Kind::Syntax, std::nullopt, "trailing characters: expected `]`"});
    }
    // The pointers refer into parsed, which stays alive until the function returns.
    if (v.size() >= 1) request_id = &v[0];
    if (v.size() == 2) command = &v[1];
  } else if (v.is_object()) {
    if (auto it = v.find("request_id"); it != v.end()) request_id = &*it;
    if (auto it = v.find("command"); it != v.end()) command = &*it;
  } else {
    return data_error(std::nullopt, json::invalid_type(v, "struct UiCommandEnvelope"));
  }
  UiCommandEnvelope envelope;
  if (request_id != nullptr) {
    if (!request_id->is_string()) {
      return data_error("request_id", json::invalid_type(*request_id, "a string"));
    }
    envelope.request_id = request_id->get<std::string>();
  }
  if (command != nullptr) {
    auto decoded = decode_command(*command);
    // A failure anywhere inside the command is reported under the field "command"; the message
    // alone tells which part was wrong.
    if (!decoded) return data_error("command", decoded.error());
    envelope.command = std::move(*decoded);
  }
  // Has to come before the two checks for missing fields, or ["r1"] would be reported as lacking
  // `command` instead of having length 1. For [7] the type error above has already returned.
  if (v.is_array() && v.size() < 2) {
    return data_error(std::nullopt, CoreError::json(json::invalid_length_text(
                                        v.size(), "struct UiCommandEnvelope with 2 elements")));
  }
  // Here the value is an object, or an array of two whose pointers are both set. With both keys
  // absent, request_id is the one named.
  if (request_id == nullptr) return data_error(std::nullopt, json::missing_field("request_id"));
  if (command == nullptr) return data_error(std::nullopt, json::missing_field("command"));
  return envelope;
}

}  // namespace zorv::ui_bridge
