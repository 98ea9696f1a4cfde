/*
 * Compares a rules file with a wanted list, appends what is missing, and measures folders. The
 * missing list from the first step is meant as input to the append, which does not check for
 * duplicates itself. Both folder measures share one walk that skips links and swallows errors, so
 * their totals cover only what could be read.
 */
#include "git_memory/managed_rules.hpp"

#include <system_error>

#include "util/files.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::git_memory {

namespace fs = std::filesystem;

namespace {

template <class Visit>
void walk_files(const fs::path& folder, Visit visit) {
  std::error_code ec;
  // `symlink_status` does not follow links, so a `folder` that is itself a link is not walked.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // A separate code for each entry: one unreadable entry is skipped, whereas an error in `ec`
    // ends the walk with what was visited so far.
    std::error_code e;
    const auto status = it->symlink_status(e);
    if (e || fs::is_directory(status) || fs::is_symlink(status)) continue;
    visit(*it);
  }
}

}  // namespace

std::vector<std::string> missing_managed_rules(const fs::path& file,
                                               const std::vector<std::string>& rules) {
  std::string text;
  // Text that is not valid UTF-8 counts as empty too, so every rule is then reported missing.
  if (auto read = util::read_file(file); read && util::is_valid_utf8(*read)) text = *read;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(
        util::trim_unicode_whitespace(std::string_view(text).substr(start, end - start)));
    // On a last line without a newline `end` is the text's size, so `start` passes it and the loop
    // stops.
    start = end + 1;
  }
  std::vector<std::string> missing;
  for (const auto& rule : rules) {
    // Trimming both sides lets a line ending in "\r" still match its rule.
    const auto wanted = util::trim_unicode_whitespace(rule);
    bool present = false;
    for (const auto line : lines) present = present || line == wanted;
    if (!present) missing.push_back(rule);
  }
  return missing;
}

Status append_managed_rules(const fs::path& file, const std::vector<std::string>& missing,
                            std::string_view header) {
  if (missing.empty()) return {};
  std::string text;
  if (util::path_exists_no_follow(file)) {
    auto read = util::read_file(file);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  // Without this newline the first rule would join an unfinished last line: "a" and "*.db" would
  // become "a*.db".
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (util::trim_unicode_whitespace(text).empty()) {
    text += header;
    text += '\n';
  }
  for (const auto& rule : missing) text += rule + "\n";
  // The bytes already there stay as they are; the new file replaces the old in one rename.
  return util::write_file_atomic(file, text);
}

std::uint64_t dir_size_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  walk_files(folder, [&](const fs::directory_entry& entry) {
    std::error_code e;
    const auto size = entry.file_size(e);
    if (!e) total += size;
  });
  return total;
}

std::uint64_t count_files(const fs::path& folder) {
  std::uint64_t count = 0;
  walk_files(folder, [&](const fs::directory_entry&) { ++count; });
  return count;
}

}  // namespace zorv::git_memory
