#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "util/json.hpp"

// `<home>/manifest_pins.json`: per downstream MCP server, the digest of the tool manifest last
// accepted. A server whose listing digests differently has drifted and is refused.
namespace zorv::mcp_servers {

// The documentation server a home pins by default, and the package it is pinned to.
inline constexpr std::string_view kDocsServerName = "context7";
inline constexpr std::string_view kDocsServerPackagePin = "@upstash/context7-mcp@4.9.2";

struct ManifestPinEntry {
  std::string server_name;
  std::optional<std::string> package_pin;
  std::string transport;
  // Null until the server is first pinned.
  std::optional<std::string> expected_manifest_sha256;
  bool required = false;
  std::string updated_at;

  friend bool operator==(const ManifestPinEntry&, const ManifestPinEntry&) = default;
};

struct ManifestPinsFile {
  // Never checked; written back as read.
  std::uint32_t schema_version = 1;
  std::map<std::string, ManifestPinEntry, std::less<>> pins;

  friend bool operator==(const ManifestPinsFile&, const ManifestPinsFile&) = default;
};

// The built-in file: the documentation server's entry, not yet pinned, stamped now.
ManifestPinsFile default_manifest_pins();

// Decodes the file's text. A server name repeated inside "pins" keeps its later entry; any
// other repeated key is an error.
Result<ManifestPinsFile> decode_manifest_pins(std::string_view text);
// The written form: pretty JSON and a final line feed.
std::string encode_manifest_pins(const ManifestPinsFile& pins);

// Reads the file; a missing file is first written with the built-in content, which is returned.
Result<ManifestPinsFile> load_manifest_pins(const core::HomeLayout& home);
// Replaces the whole file (through a temporary sibling, so a reader never sees half of it).
Status save_manifest_pins(const core::HomeLayout& home, const ManifestPinsFile& pins);

// Whether `server` counts as pinned for a listing with `digest`. An entry without a digest is
// pinned here, and the file saved from `pins`, only when `pin_on_first_use`; a stored digest
// that differs (blank, other case) is the ManifestDrift error.
Result<bool> verify_manifest_pin(ManifestPinsFile& pins, const core::HomeLayout& home,
                                 std::string_view server, std::string_view transport,
                                 std::string_view digest, bool pin_on_first_use);

// A copy whose objects hold their members in byte order of the names, at every depth.
json::Value sort_json_keys(const json::Value& value);
// The (name, record) of one listed tool that the manifest digest covers.
std::pair<std::string, json::Value> canonical_tool_manifest(const json::Value& tool);
// SHA-256 (64 lowercase hex digits) of the canonical records sorted by name, written compactly.
std::string tools_manifest_sha256(std::span<const json::Value> tools);

}  // namespace zorv::mcp_servers
