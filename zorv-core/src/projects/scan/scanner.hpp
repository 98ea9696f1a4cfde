#pragma once

// A scan runs on the thread that asks for it (an MCP worker, or the window's scan job), one at a
// time per process (a tool call during a scan waits for it); its discovery and its file analysis
// each build a pool of the scan's own thread count for the call (the shared compute pool only
// when that one cannot be made).
// A folder holding an isolation marker (core::folder_holds_isolation_marker) is left out at any
// depth: discovery looks for no repository beneath it, and a repository's file walk skips it
// whole, its name included (a nested isolated repository is not a file of the outer one).
// A scan root or a found repository that is part of an isolated project without being its root
// (`core::isolated_project_root`: below its marker, a worktree of it, bound from it) is left out
// whole, as it would be when the project's root is scanned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/catalog_ops.hpp"

// Finding the git repositories below the scan roots and inspecting each: identity, git facts,
// stack and submodules.
namespace zorv::projects::scan {

struct DiscoveredRepo : storage::RepoFacts {
  std::vector<std::string> submodules;
  std::vector<std::string> worktrees;
  std::string identity_key;
};

// Logical processors of the machine, 4 when they cannot be read.
std::size_t logical_cores();
// ceil(cores × pct / 100) with pct clamped to 10..95, at least 1 and at most `cores`.
std::size_t scan_thread_count(std::size_t cores, std::uint8_t hardware_pct);

// The roots of the machine's own disks; never empty.
std::vector<std::filesystem::path> list_fixed_drives();
// Folders neither reported nor entered: cloud-sync, build and tool folders by name, system
// folders by whole path, excluded path prefixes (ASCII case ignored), links and mount points
// of pseudo or network file systems.
bool is_ignored_scan_dir(const std::filesystem::path& folder,
                         const std::vector<std::string>& excluded_paths);

// Repository folders below one first-level folder, at most six levels down; found
// repositories are not entered.
std::vector<std::filesystem::path> find_repos_under(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& excluded_paths);
// One record per distinct repository below the roots, sorted by display name.
std::vector<DiscoveredRepo> discover_git_repos(const std::vector<std::filesystem::path>& roots,
                                               const std::vector<std::string>& excluded_paths,
                                               std::uint8_t hardware_pct);

// git -C <folder> <args>: the trimmed output, none when git fails or answers nothing.
std::optional<std::string> git_query(const std::filesystem::path& folder,
                                     const std::vector<std::string>& args);
// The whole inspection of one repository folder; never fails.
DiscoveredRepo detect_project_stack(const std::filesystem::path& folder);
// The stack label from the marker files of the folder.
std::string detect_stack_label(const std::filesystem::path& folder);
// Submodule paths of a .gitmodules text, in file order.
std::vector<std::string> parse_gitmodules_paths(std::string_view text);
// Clones and worktrees of one identity merged into one record (named checkouts, then shorter
// paths, are kept), sorted by display name.
std::vector<DiscoveredRepo> group_repos_by_identity(std::vector<DiscoveredRepo> repos);

}  // namespace zorv::projects::scan
