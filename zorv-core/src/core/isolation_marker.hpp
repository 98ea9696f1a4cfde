#pragma once

#include <filesystem>
#include <optional>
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

// Whether the folder `dir` marks itself and everything beneath it as isolated: it holds a
// `.zorv/isolated` entry, or (in the memory folders) an `isolated` file. The entries are looked
// at without following them; any entry at `.zorv/isolated` counts, whatever it is.
bool folder_holds_isolation_marker(const std::filesystem::path& dir);

// The project whose memory `path` is part of when that memory is kept apart, as a real path:
// the nearest folder at or above `path` (as named, after its links and `..`, and through the
// other names a bind mount gives it) that holds `.zorv/isolated`, or the main work tree of the
// git repository `path` lies in when that work tree, or a folder above it, holds the marker (a
// worktree's own checkout need not carry it). None when nothing marks it. `path` need not
// exist; a relative one is taken from the working folder. A repository's `.git` files are read
// as data, bounded; no git program runs.
std::optional<std::filesystem::path> isolated_project_root(const std::filesystem::path& path);

// While one lives on a thread, `isolated_project_root` works each absolute path out once and gives
// the same answer for it again: one call asks for its project root from the router, its stores and
// its telemetry, and each answer costs a walk of `stat`s up the folders. Every part of the call
// then also sees the project the same way. A scope inside another shares the outer one's
// answers; they are forgotten when the outermost ends, so the next call looks again.
class IsolationCallScope {
 public:
  IsolationCallScope();
  ~IsolationCallScope();
  IsolationCallScope(const IsolationCallScope&) = delete;
  IsolationCallScope& operator=(const IsolationCallScope&) = delete;
};

}  // namespace zorv::core
