#pragma once

#include <filesystem>
#include <string_view>

namespace zorv::core {

// A project's own folder of this program's files.
inline constexpr std::string_view kProjectFolder = ".zorv";
// The entry in it whose presence keeps the project's memory apart from every shared or
// cross-agent store; what it holds is never read.
inline constexpr std::string_view kIsolationMarkerName = "isolated";
// What a new marker holds.
inline constexpr std::string_view kIsolationMarkerContent = "nda=true\n";

// <root>/.zorv/isolated, the root used as given.
inline std::filesystem::path isolation_marker_path(const std::filesystem::path& root) {
  return root / kProjectFolder / kIsolationMarkerName;
}

}  // namespace zorv::core
