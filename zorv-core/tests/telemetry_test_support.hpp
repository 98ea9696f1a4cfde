#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/bridge.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::test {

using zorv::testing::TempDir;

inline std::string read_text(const std::filesystem::path& p) {
  auto text = util::read_file(p);
  return text ? *text : std::string();
}

// Lines of a file that end with a line feed; a trailing partial line is returned last.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  const std::string text = read_text(p);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The snapshot's satellite with `id`, or nullptr.
inline const telemetry::AgentSatellite* find(const telemetry::TelemetrySnapshot& snapshot,
                                             std::string_view id) {
  for (const auto& sat : snapshot.satellites) {
    if (sat.id == id) return &sat;
  }
  return nullptr;
}

}  // namespace zorv::test
