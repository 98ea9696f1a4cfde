#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The identity under which checkouts of one repository are merged: by remote, by common git
// folder, by name and head commit, or by path, whichever is known first.
namespace zorv::projects {

// "remote:<url>", "common:<canonical folder>", "head:<name>:<commit>" or "path:<root>", each
// lower-cased in ASCII.
std::string git_repo_identity(std::string_view display_name,
                              const std::optional<std::string>& remote_url,
                              const std::optional<std::string>& common_git_dir,
                              const std::optional<std::string>& head_sha,
                              std::string_view root_path);

// Appends `entry` unless it equals `kept_root` or is already in `list` (exact comparison).
void append_worktree(std::vector<std::string>& list, std::string_view kept_root,
                     std::string_view entry);

// A JSON array of strings as a list; anything else is the empty list.
std::vector<std::string> parse_string_list(std::string_view json_text);
// The compact JSON array of the texts.
std::string string_list_json(const std::vector<std::string>& list);

}  // namespace zorv::projects
