#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::util {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t len);

}  // namespace zorv::util
