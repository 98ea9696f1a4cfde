#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::record_kit {

// Every text the argument decoder can produce is made here, so its wording lives in one place.
using DecodeStatus = std::expected<void, std::string>;

// Expectation words of the numeric kinds.
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectCount = "usize";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";

// How an offending JSON value is named: null, boolean `true`, integer `5`, floating point
// `5.0`, string "x", sequence, map.
std::string describe_value(const nlohmann::json& value);
// The shortest text that reads back as the same double, with a fraction or an exponent.
std::string format_double(double value);

std::unexpected<std::string> invalid_type(const nlohmann::json& value, std::string_view expected);
std::unexpected<std::string> invalid_type_text(std::string_view what, std::string_view expected);
std::unexpected<std::string> invalid_value(const nlohmann::json& value, std::string_view expected);
std::unexpected<std::string> missing_field(std::string_view key);
std::unexpected<std::string> unknown_variant(std::string_view name,
                                             std::span<const std::string_view> names);
std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected);

// A path argument: UTF-8 text without NUL characters.
DecodeStatus check_path_text(const std::string& path);

// The invalid-parameters message around a decoder message.
std::string invalid_parameters_message(std::string_view decoder_message);

}  // namespace zorv::record_kit
