#include "types/ui_command.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "types/record_reader.hpp"

namespace zorv::ui_bridge {

namespace {

using json::Value;

json::Value opt(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// Field lists of the variants, in declaration order, with which of them must be present.
struct VariantShape {
  std::string_view rust_name;
  std::span<const FieldSpec> fields;
};

constexpr FieldSpec kListTargetsFields[] = {{"filter", false}, {"tab", false}};
constexpr FieldSpec kNavigateFields[] = {{"tab", true}};
constexpr FieldSpec kClickFields[] = {{"target_id", true}};
constexpr FieldSpec kFillFields[] = {{"target_id", true}, {"value", true}, {"submit", false}};
constexpr FieldSpec kHighlightFields[] = {
    {"node_id", true}, {"label", false}, {"duration_ms", false}};
constexpr FieldSpec kCaptureFields[] = {{"include_targets", false}};

constexpr std::array<VariantShape, 9> kShapes = {{
    {"Ping", {}},
    {"GetState", {}},
    {"ListTargets", kListTargetsFields},
    {"Navigate", kNavigateFields},
    {"Click", kClickFields},
    {"Fill", kFillFields},
    {"HighlightNode", kHighlightFields},
    {"CaptureView", kCaptureFields},
    {"FocusWindow", {}},
}};

Result<UiCommand> build(std::size_t index, const FieldValues& f) {
  switch (index) {
    case 0:
      return PingCommand{};
    case 1:
      return GetStateCommand{};
    case 2: {
      ListTargetsCommand c;
      ZORV_UI_TRY(take<std::optional<std::string>>(f[0], c.filter));
      ZORV_UI_TRY(take<std::optional<std::string>>(f[1], c.tab));
      return c;
    }
    case 3: {
      NavigateCommand c;
      ZORV_UI_TRY(take<std::string>(f[0], c.tab));
      return c;
    }
    case 4: {
      ClickCommand c;
      ZORV_UI_TRY(take<std::string>(f[0], c.target_id));
      return c;
    }
    case 5: {
      FillCommand c;
      ZORV_UI_TRY(take<std::string>(f[0], c.target_id));
      ZORV_UI_TRY(take<std::string>(f[1], c.value));
      ZORV_UI_TRY(take<bool>(f[2], c.submit));
      return c;
    }
    case 6: {
      HighlightNodeCommand c;
      ZORV_UI_TRY(take<std::string>(f[0], c.node_id));
      ZORV_UI_TRY(take<std::optional<std::string>>(f[1], c.label));
      ZORV_UI_TRY(take<std::optional<std::uint64_t>>(f[2], c.duration_ms));
      return c;
    }
    case 7: {
      CaptureViewCommand c;
      ZORV_UI_TRY(take<bool>(f[0], c.include_targets));
      return c;
    }
    default:
      return FocusWindowCommand{};
  }
}

}  // namespace

std::string_view action_name(const UiCommand& command) {
  return kUiActionNames[command.index()];
}

json::Value to_json(const UiCommand& command) {
  Value out = Value::object();
  out["action"] = std::string(action_name(command));
  std::visit(
      [&out](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ListTargetsCommand>) {
          out["filter"] = opt(c.filter);
          out["tab"] = opt(c.tab);
        } else if constexpr (std::is_same_v<T, NavigateCommand>) {
          out["tab"] = c.tab;
        } else if constexpr (std::is_same_v<T, ClickCommand>) {
          out["target_id"] = c.target_id;
        } else if constexpr (std::is_same_v<T, FillCommand>) {
          out["target_id"] = c.target_id;
          out["value"] = c.value;
          out["submit"] = c.submit;
        } else if constexpr (std::is_same_v<T, HighlightNodeCommand>) {
          out["node_id"] = c.node_id;
          out["label"] = opt(c.label);
          out["duration_ms"] = c.duration_ms ? Value(*c.duration_ms) : Value(nullptr);
        } else if constexpr (std::is_same_v<T, CaptureViewCommand>) {
          out["include_targets"] = c.include_targets;
        }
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
    if (value.empty()) return std::unexpected(json::missing_field("action"));
    const Value& name = value[0];
    if (!name.is_string()) return std::unexpected(json::invalid_type(name, "variant identifier"));
    const auto& text = name.get_ref<const std::string&>();
    std::size_t index = kShapes.size();
    for (std::size_t i = 0; i < kShapes.size(); ++i) {
      if (kUiActionNames[i] == text) index = i;
    }
    if (index == kShapes.size()) {
      return std::unexpected(json::unknown_variant(text, kUiActionNames));
    }
    const auto& shape = kShapes[index];
    const std::string expecting =
        fmt::format("struct variant UiCommand::{} with {} element{}", shape.rust_name,
                    shape.fields.size(), shape.fields.size() == 1 ? "" : "s");
    Value rest = Value::array();
    for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    auto fields = read_array_fields(rest, shape.fields, expecting);
    if (!fields) return std::unexpected(std::move(fields.error()));
    return build(index, *fields);
  }
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, "internally tagged enum UiCommand"));
  }
  const auto found = value.find("action");
  if (found == value.end()) return std::unexpected(json::missing_field("action"));
  if (!found->is_string()) {
    return std::unexpected(json::invalid_type(*found, "variant identifier"));
  }
  const auto& text = found->get_ref<const std::string&>();
  std::size_t index = kShapes.size();
  for (std::size_t i = 0; i < kShapes.size(); ++i) {
    if (kUiActionNames[i] == text) index = i;
  }
  if (index == kShapes.size()) return std::unexpected(json::unknown_variant(text, kUiActionNames));
  const auto& shape = kShapes[index];
  FieldValues fields;
  for (const auto& spec : shape.fields) {
    const auto it = value.find(std::string(spec.name));
    fields.push_back(it == value.end() ? nullptr : &*it);
  }
  auto built = build(index, fields);
  if (!built) return built;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && fields[i] == nullptr) {
      return std::unexpected(json::missing_field(shape.fields[i].name));
    }
  }
  return built;
}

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
      return std::unexpected(
          EnvelopeError{Kind::Syntax, std::nullopt, "trailing characters: expected `]`"});
    }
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
    if (!decoded) return data_error("command", decoded.error());
    envelope.command = std::move(*decoded);
  }
  if (v.is_array() && v.size() < 2) {
    return data_error(std::nullopt,
                      invalid_length(v.size(), "struct UiCommandEnvelope with 2 elements"));
  }
  if (request_id == nullptr) return data_error(std::nullopt, json::missing_field("request_id"));
  if (command == nullptr) return data_error(std::nullopt, json::missing_field("command"));
  return envelope;
}

}  // namespace zorv::ui_bridge
