#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"

// Reading and writing the flat JSON records of the log files: a key of the record given
// twice is refused, unknown keys are ignored, only white space may follow the value.
namespace zorv::telemetry::json_record {

Result<nlohmann::json> parse(std::string_view text, std::span<const std::string_view> fields);

CoreError invalid_type(std::string_view field, std::string_view expected);
CoreError invalid_length(std::size_t length, std::string_view expected);

Result<std::string> get_string(const nlohmann::json& value, std::string_view field);
Result<std::optional<std::string>> get_optional_string(const nlohmann::json& value,
                                                       std::string_view field);
// Non-negative integers that fit in 64 bits, written without fraction or exponent.
Result<std::uint64_t> get_u64(const nlohmann::json& value, std::string_view field);

// A JSON string literal of `text`; bytes that are not UTF-8 become U+FFFD.
std::string quote(std::string_view text);
std::string quote_optional(const std::optional<std::string>& text);
// Compact text of a JSON value; object keys come out in byte order.
std::string dump(const nlohmann::json& value);

}  // namespace zorv::telemetry::json_record
