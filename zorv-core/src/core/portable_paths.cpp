#include "core/portable_paths.hpp"
#include "core/isolation_marker.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "core/home_layout.hpp"
#include "util/text.hpp"

namespace zorv::core {

namespace fs = std::filesystem;

bool is_machine_local_path(std::string_view rel_path) {
  const std::string path = util::ascii_lower(rel_path);
  for (const char* suffix : {".db", ".db-wal", ".db-shm", ".sqlite", ".sqlite3", ".pem", ".key",
                             ".p12", ".pfx", ".onnx", ".gguf", ".safetensors", ".tmp"}) {
    if (path.ends_with(suffix)) return true;
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(std::string_view(path).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto seg : segments) {
    if (seg == "agents" && segments.front() == "01_memory") continue;
    for (const char* banned :
         {".git", "certs", ".zorv", "models", "agents", "snapshots", ".snapshots"}) {
      if (seg == banned) return true;
    }
  }
  const auto last = segments.back();
  for (const char* name : {"isolated", "auth_token", "project.db", "network.json",
                           "telemetry.jsonl", "machine_profile.json"}) {
    if (last == name) return true;
  }
  return is_home_file_lock_name(last);
}

bool is_in_isolated_folder(const fs::path& home, const fs::path& path) {
  fs::path folder = path.parent_path();
  while (!folder.empty()) {
    if (folder_holds_isolation_marker(folder)) return true;
    if (folder == home) return false;
    const fs::path parent = folder.parent_path();
    if (parent == folder) return false;
    folder = parent;
  }
  return false;
}

}  // namespace zorv::core
