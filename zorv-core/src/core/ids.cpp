/*
 * Holds agent ids and skill names to one shared check, differing only in the error reported, and
 * derives a project's key from the path's text alone, without reading the file system.
 */
#include "core/ids.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace zorv::core {

namespace {

constexpr std::size_t kMaxIdLength = 64;

bool is_valid_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The scan below would let "-x" or "_x" through, so the first byte is checked apart.
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

}  // namespace

Status validate_agent_id(std::string_view id) {
  if (!is_valid_id(id)) return fail(CoreError::invalid_agent_id(std::string(id)));
  return {};
}

Status validate_skill_name(std::string_view name) {
  if (!is_valid_id(name)) {
    return fail(CoreError::config(
        fmt::format("Invalid skill name '{}': must match [a-z0-9][a-z0-9_-]{{0,63}}", name)));
  }
  return {};
}

std::string project_key(const std::optional<std::filesystem::path>& project_root) {
  if (!project_root) return "global";
  const std::filesystem::path& root = *project_root;
  // "/work/app/" has an empty filename, so its parent "/work/app" gives "app"; "/" is its own
  // parent and stays empty.
  const std::string name =
      (root.has_filename() ? root.filename() : root.parent_path().filename()).native();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return "global";
  return name;
}

}  // namespace zorv::core
