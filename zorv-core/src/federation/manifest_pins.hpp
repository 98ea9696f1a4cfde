#pragma once

#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "util/json.hpp"

namespace zorv::federation {

// The documentation server a home pins by default, and the package it is pinned to.
inline constexpr std::string_view kDocsServerName = "context7";
inline constexpr std::string_view kDocsServerPackagePin = "@upstash/context7-mcp@4.9.2";

// The "pins" object of `<home>/manifest_pins.json`, one entry per server name; an empty object
// when the document is not an object holding a "pins" object. Io when the file cannot be read,
// Json when it is not JSON (repeated keys as `duplicates` says).
Result<json::Value> read_manifest_pins(
    const HomeLayout& home, json::DuplicateKeys duplicates = json::DuplicateKeys::Reject);

}  // namespace zorv::federation
