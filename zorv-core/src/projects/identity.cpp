#include "projects/identity.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::projects {

std::string git_repo_identity(std::string_view display_name,
                              const std::optional<std::string>& remote_url,
                              const std::optional<std::string>& common_git_dir,
                              const std::optional<std::string>& head_sha,
                              std::string_view root_path) {
  if (remote_url) {
    std::string url(util::trim_unicode_whitespace(*remote_url));
    // "/" and ".git" may alternate ("x.git/"), so both are taken off until neither is left.
    while (!url.empty()) {
      if (url.ends_with('/')) {
        url.pop_back();
      } else if (url.ends_with(".git")) {
        url.resize(url.size() - 4);
      } else {
        break;
      }
    }
    if (!url.empty()) return "remote:" + util::ascii_lower(url);
  }
  if (common_git_dir) {
    const std::string dir(util::trim_unicode_whitespace(*common_git_dir));
    if (!dir.empty()) {
      std::error_code ec;
      const auto canonical = std::filesystem::canonical(dir, ec);
      return "common:" + util::ascii_lower(ec ? dir : canonical.string());
    }
  }
  if (head_sha) {
    const std::string head(util::trim_unicode_whitespace(*head_sha));
    if (!head.empty()) {
      return "head:" + util::ascii_lower(display_name) + ":" + util::ascii_lower(head);
    }
  }
  return "path:" + util::ascii_lower(root_path);
}

void append_worktree(std::vector<std::string>& list, std::string_view kept_root,
                     std::string_view entry) {
  if (entry == kept_root) return;
  if (std::ranges::find(list, entry) != list.end()) return;
  list.emplace_back(entry);
}

std::vector<std::string> parse_string_list(std::string_view json_text) {
  auto value = json::parse(json_text, json::DuplicateKeys::LastWins);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string string_list_json(const std::vector<std::string>& list) {
  json::Value arr = json::Value::array();
  for (const auto& s : list) arr.push_back(s);
  return json::write_compact(arr);
}

}  // namespace zorv::projects
