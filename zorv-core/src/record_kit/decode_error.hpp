#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zorv::record_kit {

// The record kit's decoder failures: plain texts, worded by util/json's message vocabulary so
// that a tool argument, a stored record and a configuration file fail in the same words.
using DecodeStatus = std::expected<void, std::string>;

// Expectation words of the numeric kinds.
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectCount = "usize";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";

// How an offending JSON value is named: null, boolean `true`, integer `5`, floating point
// `5.0`, string "x", sequence, map.
std::string describe_value(const Json& value);

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected);
std::unexpected<std::string> invalid_type_text(std::string_view what, std::string_view expected);
std::unexpected<std::string> invalid_value(const Json& value, std::string_view expected);
std::unexpected<std::string> missing_field(std::string_view key);
std::unexpected<std::string> unknown_variant(std::string_view name,
                                             std::span<const std::string_view> names);
std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected);

// A path argument: UTF-8 text without NUL characters.
DecodeStatus check_path_text(const std::string& path);

// The invalid-parameters message around a decoder message.
std::string invalid_parameters_message(std::string_view decoder_message);

}  // namespace zorv::record_kit
