/*
 * Wraps message texts from the JSON helpers in std::unexpected, so a decoder can return such a
 * call directly from a function whose error type is std::string. The wording itself stays in those
 * helpers.
 */
#include "record_kit/decode_error.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace zorv::record_kit {

std::string describe_value(const Json& value) {
  return json::describe(value);
}

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return invalid_type_text(describe_value(value), expected);
}

// For callers that already hold a description of the offending input instead of a JSON value.
std::unexpected<std::string> invalid_type_text(std::string_view what, std::string_view expected) {
  return std::unexpected(json::invalid_type_text(what, expected));
}

std::unexpected<std::string> invalid_value(const Json& value, std::string_view expected) {
  return std::unexpected(json::invalid_value_text(describe_value(value), expected));
}

std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected(json::missing_field_text(key));
}

std::unexpected<std::string> unknown_variant(std::string_view name,
                                             std::span<const std::string_view> names) {
  return std::unexpected(json::unknown_variant_text(name, names));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
  return std::unexpected(json::invalid_length_text(length, expected));
}

DecodeStatus check_path_text(const std::string& path) {
  // A std::string can hold a NUL in its middle, where a C path call would stop reading.
  if (path.find('\0') == std::string::npos && util::is_valid_utf8(path)) return {};
  // The text is made valid UTF-8 before it is quoted, since the rejected path may be exactly what
  // is not.
  return invalid_value(Json(util::to_valid_utf8(path)),
                       "a path of UTF-8 text without NUL characters");
}

std::string invalid_parameters_message(std::string_view decoder_message) {
  return fmt::format("failed to deserialize parameters: {}", decoder_message);
}

}  // namespace zorv::record_kit
