#include "core/isolation_marker.hpp"

#include <system_error>

namespace zorv::core {

bool folder_holds_isolation_marker(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::symlink_status(isolation_marker_path(dir), ec).type() != fs::file_type::not_found &&
      !ec) {
    return true;
  }
  // A bare marker file: a folder of that name is not one.
  const auto bare = fs::symlink_status(dir / kIsolationMarkerName, ec);
  return !ec && bare.type() != fs::file_type::not_found && bare.type() != fs::file_type::directory;
}

}  // namespace zorv::core
