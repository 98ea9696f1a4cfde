#include "memory_commit_engine/memory_tier.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "core/contained_path.hpp"
#include "core/memory_blocks.hpp"
#include "platform/file_io.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::memory_commit_engine {

std::string_view tier_name(MemoryTier tier) {
  return kMemoryTierNames[static_cast<std::size_t>(tier)];
}

Result<MemoryTier> parse_memory_tier(std::string_view text) {
  const std::string name = util::ascii_lower(util::trim_unicode_whitespace(text));
  for (std::size_t i = 0; i < kMemoryTierNames.size(); ++i) {
    if (kMemoryTierNames[i] == name) return static_cast<MemoryTier>(i);
  }
  return fail(CoreError::config(
      fmt::format("Invalid memory tier '{}'; expected short_term, long_term, project, global, "
                  "hybrid, or skill_candidate",
                  name)));
}

MemoryTier resolve_memory_tier(std::string_view requested, std::string_view key,
                               std::string_view content) {
  if (util::ascii_lower(util::trim_unicode_whitespace(requested)) != "auto") {
    if (auto parsed = parse_memory_tier(requested)) return *parsed;
  }
  const std::string text = util::ascii_lower(std::string(key) + " " + std::string(content));
  if (util::contains_any(text, {"workflow", "step 1", "procedure"}))
    return MemoryTier::skill_candidate;
  if (util::contains_any(text, {"skill"})) return MemoryTier::skill_candidate;
  if (util::contains_any(text, {"architecture", "global"})) return MemoryTier::global;
  if (util::contains_any(text, {"across projects"})) return MemoryTier::global;
  if (util::contains_any(text, {"reflex", "always"})) return MemoryTier::long_term;
  if (util::contains_any(text, {"never"})) return MemoryTier::long_term;
  if (util::contains_any(text, {"repo", "crate", "module"})) return MemoryTier::project;
  return MemoryTier::short_term;
}

std::string memory_uri(MemoryTier tier, std::string_view key) {
  return fmt::format("memory://{}/{}", tier_name(tier), memory_key_slug(key));
}

std::string_view tier_markdown_file(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::long_term:
      return "reflexes.md";
    case MemoryTier::global:
    case MemoryTier::hybrid:
      return "decisions.md";
    case MemoryTier::skill_candidate:
      return "staging_review.md";
    case MemoryTier::short_term:
    case MemoryTier::project:
      break;
  }
  return {};
}

std::string memory_markdown_block(std::string_view title, std::string_view recorded_at,
                                  std::string_view content,
                                  const std::vector<std::string>& evidence) {
  return core::memory_block(title, recorded_at, content, evidence);
}

Result<std::string> memory_markdown_path(const std::filesystem::path& memory_dir,
                                         std::string_view file_name) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  return path->string();
}

Result<MarkdownAppend> append_memory_markdown(const std::filesystem::path& memory_dir,
                                              std::string_view file_name, std::string_view title,
                                              std::string_view content,
                                              const std::vector<std::string>& evidence) {
  // The folder must exist before containment can be judged against it.
  if (auto made = util::create_dirs(memory_dir); !made) return fail(made.error());
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  if (auto made = util::create_dirs(path->parent_path()); !made) return fail(made.error());
  MarkdownAppend appended;
  appended.path = *path;
  std::error_code ec;
  appended.existed = std::filesystem::exists(*path, ec);
  if (ec) return fail(CoreError::io(ec, *path));
  if (appended.existed) {
    appended.size_before = std::filesystem::file_size(*path, ec);
    if (ec) return fail(CoreError::io(ec, *path));
  }
  const std::string block = memory_markdown_block(title, util::now_rfc3339(), content, evidence);
  if (auto written = util::append_file(*path, block); !written) {
    // A short write leaves the first part of the block behind; a re-index would read it.
    (void)undo_memory_markdown(appended);
    return fail(written.error());
  }
  return appended;
}

Status undo_memory_markdown(const MarkdownAppend& appended) {
  std::error_code ec;
  if (!appended.existed) {
    std::filesystem::remove(appended.path, ec);
    if (ec) return fail(CoreError::io(ec, appended.path));
    return {};
  }
  const auto now = std::filesystem::file_size(appended.path, ec);
  if (ec) return fail(CoreError::io(ec, appended.path));
  // Never lengthen the file: only what this append added goes.
  if (now <= appended.size_before) return {};
  auto file = platform::FileHandle::open_existing_for_write(appended.path);
  if (!file) return fail(file.error());
  return file->resize(appended.size_before);
}

Result<bool> memory_markdown_has_block(const std::filesystem::path& memory_dir,
                                       std::string_view file_name, std::string_view title,
                                       std::string_view content) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return false;
  auto text = util::read_file(*path);
  if (!text) return fail(text.error());
  return core::find_memory_block(*text, title, content).has_value();
}

Result<bool> remove_memory_markdown_block(const std::filesystem::path& memory_dir,
                                          std::string_view file_name, std::string_view title,
                                          std::string_view content) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return false;
  auto text = util::read_file(*path);
  if (!text) return fail(text.error());
  const auto block = core::find_memory_block(*text, title, content);
  if (!block) return false;
  std::string kept = text->substr(0, block->begin);
  kept.append(*text, block->end);
  if (auto written = util::write_file_atomic(*path, kept); !written) return fail(written.error());
  return true;
}

}  // namespace zorv::memory_commit_engine
