#include "importers/noise_filter.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/home_file_lock.hpp"
#include "core/memory_blocks.hpp"
#include "importers/text_helpers.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUidPrefix = "uid=";
constexpr std::size_t kMinInlineImageBytes = 241;
constexpr std::size_t kMaxUnbrokenBytes = 2000;

bool is_snapshot_heading(std::string_view trimmed) {
  if (trimmed.size() == 24) return util::ascii_iequals(trimmed, "### Latest page snapshot");
  if (trimmed.size() == 23) return util::ascii_iequals(trimmed, "## Latest page snapshot");
  return false;
}

bool is_tree_node_id(std::string_view word) {
  bool underscore = false;
  for (char c : word) {
    if (c == '_') {
      underscore = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return underscore;
}

}  // namespace

json::Value noise_clean_report_to_json(const NoiseCleanReport& r) {
  return record_kit::write_record_ordered(r);
}

bool is_noise_line(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return false;
  if (t.starts_with(kUidPrefix)) {
    const auto words = util::split_unicode_whitespace(t.substr(kUidPrefix.size()));
    if (!words.empty() && is_tree_node_id(words.front())) return true;
    if (util::contains_any(t, {"RootWebArea", "StaticText", "generic"})) return true;
  }
  if (t.size() >= kMinInlineImageBytes && t.find("data:image/") != std::string_view::npos &&
      t.find(";base64,") != std::string_view::npos) {
    return true;
  }
  return t.size() > kMaxUnbrokenBytes && t.find(' ') == std::string_view::npos;
}

namespace {

// The lines that say whose a memory block is: its marker, and its heading (the line before a
// marker or a "Recorded" line). A memory is known by them, so they are never taken as noise.
std::vector<bool> memory_block_head_lines(const std::vector<std::string_view>& lines) {
  std::vector<bool> head(lines.size(), false);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const bool marker = core::parse_memory_marker(lines[i + 1]).has_value();
    if (!lines[i].starts_with("## ")) continue;
    if (marker || lines[i + 1].starts_with("- **Recorded:** `")) {
      head[i] = true;
      if (marker) head[i + 1] = true;
    }
  }
  return head;
}

}  // namespace

StrippedText strip_page_snapshots(std::string_view text) {
  std::vector<std::string_view> kept;
  std::uint64_t removed = 0;
  bool in_section = false;
  const std::vector<std::string_view> lines = split_lines(text);
  const std::vector<bool> block_head = memory_block_head_lines(lines);
  for (std::size_t line = 0; line < lines.size(); ++line) {
    const std::string_view raw = lines[line];
    if (block_head[line]) {
      in_section = false;
      kept.push_back(raw);
      continue;
    }
    const std::string_view t = trim(raw);
    if (is_snapshot_heading(t)) {
      in_section = true;
      ++removed;
      continue;
    }
    if (in_section) {
      const bool stays =
          t.empty() ||
          ((!t.starts_with('#') || t.find("page snapshot") != std::string_view::npos) &&
           (t.starts_with(kUidPrefix) || raw.starts_with("  ")));
      if (stays) {
        ++removed;
        continue;
      }
    }
    in_section = false;
    if (is_noise_line(raw)) {
      ++removed;
    } else {
      kept.push_back(raw);
    }
  }
  StrippedText out;
  std::size_t total = kept.size();
  for (auto k : kept) total += k.size();
  out.text.reserve(total + 1);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += kept[i];
  }
  if (text.ends_with('\n') && (out.text.empty() || !out.text.ends_with('\n'))) out.text += '\n';
  out.lines_removed = removed;
  return out;
}

Result<NoiseCleanReport> clean_noisy_imports(const core::HomeLayout& home) {
  std::vector<fs::path> candidates = {home.memory_dir() / "decisions.md",
                                      home.memory_dir() / "reflexes.md",
                                      home.memory_dir() / "bridges.md"};
  std::error_code ec;
  if (fs::is_directory(home.domains_dir(), ec)) {
    fs::recursive_directory_iterator it(home.domains_dir(),
                                        fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".md") candidates.push_back(it->path());
    }
  }
  NoiseCleanReport report;
  for (const auto& path : candidates) {
    std::error_code st_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, st_ec))) continue;
    std::lock_guard lock(core::home_file_lock(path));
    auto text = util::read_file(path);
    if (!text) return fail(text.error());
    if (!util::is_valid_utf8(*text)) {
      return fail(CoreError::io("stream did not contain valid UTF-8: " + path.string()));
    }
    ++report.files_scanned;
    auto stripped = strip_page_snapshots(*text);
    if (stripped.lines_removed == 0 || stripped.text.size() >= text->size()) continue;
    if (auto written = util::write_file_atomic(path, stripped.text); !written) {
      return fail(written.error());
    }
    ++report.files_cleaned;
    report.lines_removed += stripped.lines_removed;
    report.bytes_saved += text->size() - stripped.text.size();
  }
  return report;
}

}  // namespace zorv::importers
