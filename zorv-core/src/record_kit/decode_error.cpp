#include "record_kit/decode_error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "error/core_error.hpp"
#include "util/utf8.hpp"

namespace zorv::record_kit {

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e+21" -> "1e21", "1e-07" -> "1e-7".
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(value.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<std::string> invalid_type(const nlohmann::json& value, std::string_view expected) {
  return invalid_type_text(describe_value(value), expected);
}

std::unexpected<std::string> invalid_type_text(std::string_view what, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", what, expected));
}

std::unexpected<std::string> invalid_value(const nlohmann::json& value, std::string_view expected) {
  return std::unexpected(
      fmt::format("invalid value: {}, expected {}", describe_value(value), expected));
}

std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}

std::unexpected<std::string> unknown_variant(std::string_view name,
                                             std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
  return std::unexpected(fmt::format("invalid length {}, expected {}", length, expected));
}

DecodeStatus check_path_text(const std::string& path) {
  if (path.find('\0') == std::string::npos && util::is_valid_utf8(path)) return {};
  return invalid_value(nlohmann::json(util::to_valid_utf8(path)),
                       "a path of UTF-8 text without NUL characters");
}

std::string invalid_parameters_message(std::string_view decoder_message) {
  return fmt::format("failed to deserialize parameters: {}", decoder_message);
}

}  // namespace zorv::record_kit
