/*
 * Keeps log entries twice, in a ring in memory and as one JSON line each in a file under the home.
 * An append redacts the entry before either copy is made, so both hold the same cleaned text.
 * Reads use the file and turn to the ring only when the file is not found; queries take the result
 * of a read and narrow it further. The ring and the file each have their own lock, taken one after
 * the other and never nested.
 */
#include "mcp_log/mcp_log.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "mcp_log/mcp_log_records.hpp"
#include "redact/sanitize.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::mcp_log {

namespace fs = std::filesystem;

namespace {

// In McpLogLevel order.
constexpr std::array<std::string_view, 3> kLevelNames = {"info", "warn", "error"};

struct Ring {
  // Guards `entries`; loggers on any thread take it.
  std::mutex mutex;
  // Oldest at the front. An append drops the front entry before pushing, so the size stays within
  // kMcpLogRingCapacity.
  std::deque<McpLogEntry> entries;
};

Ring& ring() {
  static Ring r;
  return r;
}

// Serialises appends, trims and clears of the file within this process, so that no line
// appended while another call trims is lost.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

// The caller must hold file_lock(), because the read and the rewrite are separate steps. With 751
// lines the copy starts at index 251 and 500 remain, so the next rewrite is many appends away
// instead of coming with each one.
void trim_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return;
  const auto lines = util::split_lines(*text);
  if (lines.size() <= kMcpLogTrimThreshold) return;
  std::string kept;
  // The subtraction cannot wrap: more than 750 lines are present here and 500 are kept.
  for (std::size_t i = lines.size() - kMcpLogKeepLines; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  // A failed trim leaves the longer file; the next append tries again.
  (void)util::write_file_atomic(path, kept);
}

// A limit of 0 becomes 1, and 9000 becomes 500.
std::size_t clamp_limit(std::size_t limit) {
  return std::clamp<std::size_t>(limit, 1, kMcpLogMaxRead);
}

// Expects a filter already trimmed and lowercased, as read_mcp_logs does. An empty or unknown
// filter lets every level through.
bool keep_level(std::string_view filter, McpLogLevel level) {
  if (filter == "error") return level == McpLogLevel::Error;
  if (filter == "warn") return level == McpLogLevel::Warn || level == McpLogLevel::Error;
  return true;
}

// Relies on oldest-first order: with 7 entries and a count of 5, the first two go. The size check
// keeps the iterator from stepping before the beginning.
void keep_newest(std::vector<McpLogEntry>& entries, std::size_t count) {
  if (entries.size() > count) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
  }
}

}  // namespace

std::string_view mcp_log_level_name(McpLogLevel level) {
  switch (level) {
    case McpLogLevel::Info:
      return "info";
    case McpLogLevel::Warn:
      return "warn";
    case McpLogLevel::Error:
      return "error";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "info";
}

Result<McpLogLevel> parse_mcp_log_level(std::string_view text) {
  const auto it = std::find(kLevelNames.begin(), kLevelNames.end(), text);
  if (it == kLevelNames.end()) return fail(json::unknown_variant(text, kLevelNames));
  // The position found is the enum value, so "warn" at index 1 gives Warn; reordering either list
  // alone would mislabel levels.
  return static_cast<McpLogLevel>(it - kLevelNames.begin());
}

void redact_mcp_log_entry(McpLogEntry& e) {
  e.component = redact::redact_free_text(e.component);
  e.message = redact::redact_free_text(e.message);
  if (e.tool) *e.tool = redact::redact_free_text(*e.tool);
  redact::redact_json_value(e.detail);
}

// The dump has no indentation and JSON escapes line feeds inside strings, so an entry always fills
// exactly one line, which the line-by-line reader depends on.
std::string encode_mcp_log_entry(const McpLogEntry& e) {
  // Text that is not UTF-8 is written as U+FFFD rather than refused.
  return record_kit::write_record_ordered(e).dump(-1, ' ', false,
                                                  OrderedJson::error_handler_t::replace);
}

nlohmann::ordered_json mcp_log_entry_to_json(const McpLogEntry& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = e.timestamp;
  j["level"] = mcp_log_level_name(e.level);
  j["component"] = e.component;
  j["tool"] = e.tool ? nlohmann::ordered_json(*e.tool) : nlohmann::ordered_json(nullptr);
  j["message"] = e.message;
  // The detail goes through text to become an ordered value. Replacing invalid UTF-8 keeps the
  // dump from throwing.
  j["detail"] =
      nlohmann::ordered_json::parse(e.detail.dump(-1, ' ', false, Json::error_handler_t::replace));
  return j;
}

Result<McpLogEntry> parse_mcp_log_entry(std::string_view line) {
  auto value = json::parse_sorted(line, json::DuplicateKeys::Reject);
  if (!value) return fail(value.error());
  return record_kit::decode_value<McpLogEntry>(*value);
}

Status append_mcp_log(const core::HomeLayout& home, McpLogLevel level, std::string component,
                      std::optional<std::string> tool, std::string message, nlohmann::json detail) {
  McpLogEntry entry{util::now_rfc3339(),  level,
                    std::move(component), std::move(tool),
                    std::move(message),   std::move(detail)};
  // Must come before the ring insert and the file write, since neither redacts anything itself.
  redact_mcp_log_entry(entry);
  {
    std::lock_guard lock(ring().mutex);
    auto& entries = ring().entries;
    if (entries.size() >= kMcpLogRingCapacity) entries.pop_front();
    entries.push_back(entry);
  }
  // Held until return, so it covers the append and the trim together. If a step from here on
  // fails, the entry is still in the ring.
  std::lock_guard lock(file_lock());
  if (auto ok = util::create_dirs(home.root()); !ok) return ok;
  const fs::path path = home.mcp_log_path();
  std::string line;
  try {
    line = encode_mcp_log_entry(entry);
  } catch (const nlohmann::json::exception& ex) {
    return fail(CoreError::json(ex.what()));
  }
  line.push_back('\n');
  if (auto st = util::append_file(path, line); !st) return st;
  // Runs after the append so that the new line counts among the newest ones kept.
  trim_file(path);
  return {};
}

Result<std::vector<McpLogEntry>> read_mcp_logs(const core::HomeLayout& home, std::size_t limit,
                                               std::string_view level_filter) {
  // " WARN " thus filters like "warn".
  const std::string filter = util::ascii_lower(util::trim_unicode_whitespace(level_filter));
  const std::size_t count = clamp_limit(limit);
  const fs::path path = home.mcp_log_path();
  std::vector<McpLogEntry> out;
  std::error_code ec;
  // Also false, with `ec` set, when the file system cannot say.
  if (!fs::exists(path, ec)) {
    std::lock_guard lock(ring().mutex);
    for (const auto& e : ring().entries) {
      if (keep_level(filter, e.level)) out.push_back(e);
    }
  } else {
    auto text = util::read_file(path);
    if (!text) return fail(text.error());
    for (std::string_view line : util::split_lines(*text)) {
      line = util::trim_unicode_whitespace(line);
      if (line.empty()) continue;
      auto entry = parse_mcp_log_entry(line);
      // A line that does not parse is skipped, so one damaged line does not hide the others.
      if (!entry) continue;
      if (keep_level(filter, entry->level)) out.push_back(std::move(*entry));
    }
  }
  // Cutting after the filter makes the limit count matches: 10 with "error" gives the newest 10
  // errors, not the errors among the newest 10 entries.
  keep_newest(out, count);
  return out;
}

Result<std::vector<McpLogEntry>> query_mcp_logs(const core::HomeLayout& home, std::size_t limit,
                                                std::string_view level_filter,
                                                const std::optional<std::string>& source,
                                                const std::optional<std::string>& query) {
  // Reads the largest allowed window, not `limit`, so that entries rejected below do not use up
  // the caller's limit. Only the newest 500 entries passing the level filter are searched.
  auto entries = read_mcp_logs(home, kMcpLogMaxRead, level_filter);
  if (!entries) return entries;
  std::optional<std::string> source_filter;
  if (source) {
    const std::string_view s = util::trim_unicode_whitespace(*source);
    // A blank source or "all" in any case means no source filter.
    if (!s.empty() && util::ascii_lower(s) != "all") source_filter = util::ascii_lower(s);
  }
  std::optional<std::string> needle;
  if (query) {
    const std::string_view q = util::trim_unicode_whitespace(*query);
    if (!q.empty()) needle = util::ascii_lower(q);
  }
  std::vector<McpLogEntry> out;
  for (auto& e : *entries) {
    const std::string component = util::ascii_lower(e.component);
    const std::string tool = e.tool ? util::ascii_lower(*e.tool) : std::string();
    // Substring match on component or tool: "git" finds "github". The query below also looks in
    // the message, and an entry must pass both tests.
    const bool source_ok = !source_filter || component.contains(*source_filter) ||
                           (e.tool && tool.contains(*source_filter));
    const bool query_ok = !needle || util::ascii_lower(e.message).contains(*needle) ||
                          component.contains(*needle) || (e.tool && tool.contains(*needle));
    if (source_ok && query_ok) out.push_back(std::move(e));
  }
  keep_newest(out, clamp_limit(limit));
  return out;
}

// Both copies are emptied, or old entries could return from the ring when the file is missing. The
// file is kept but made empty; having no file counts as success.
Status clear_mcp_logs(const core::HomeLayout& home) {
  {
    std::lock_guard lock(ring().mutex);
    ring().entries.clear();
  }
  std::lock_guard lock(file_lock());
  const fs::path path = home.mcp_log_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return util::write_file_in_place(path, "");
}

nlohmann::json mcp_log_level_schema() {
  return {{"type", "string"}, {"enum", {"info", "warn", "error"}}};
}

nlohmann::json mcp_log_entry_schema(nlohmann::json& definitions, bool for_output) {
  if (!definitions.is_object()) definitions = nlohmann::json::object();
  // A definition already present is left as it is, so several schemas can share one object.
  if (!definitions.contains("McpLogLevel")) definitions["McpLogLevel"] = mcp_log_level_schema();
  nlohmann::json required = {"timestamp", "level", "component", "message"};
  if (for_output) {
    required = {"timestamp", "level", "component", "tool", "message", "detail"};
  }
  return {
      {"type", "object"},
      {"properties",
       {{"timestamp", {{"type", "string"}}},
        {"level", {{"$ref", "#/$defs/McpLogLevel"}}},
        {"component", {{"type", "string"}}},
        {"tool", {{"type", {"string", "null"}}, {"default", nullptr}}},
        {"message", {{"type", "string"}}},
        {"detail", {{"default", nullptr}}}}},
      {"required", required},
  };
}

}  // namespace zorv::mcp_log
