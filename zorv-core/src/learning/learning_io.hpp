#pragma once

// File and text helpers shared by the learning stores: the stores' time text, reading a store
// or a user's file, atomic replacement, and the Unicode tests of the keyword splitters.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "platform/file_status.hpp"
#include "util/json.hpp"

namespace zorv::learning {

// The current time as UTC time text (fraction only when not zero).
std::string utc_now_text();
// The current time in whole seconds since the epoch.
std::int64_t unix_now_seconds();
// Whole seconds of a UTC time text; nothing when it does not read as a time.
std::optional<std::int64_t> parse_time_seconds(std::string_view text);

// A store read for a change: `text` when the file could be read as UTF-8 text, `exists` when
// anything is at the path.
struct StoreFile {
  bool exists = false;
  std::optional<std::string> text;
};
StoreFile read_store_file(const std::filesystem::path& path);
// The top-level array of a store's text; nothing when it is not one (a byte-order mark, which
// is not JSON white space, makes the file unreadable like any other damage).
std::optional<json::Value> parse_store_array(std::string_view text);
// The parsed form of a store, parsed again only when the file's identity or change stamps
// differ from the ones it was parsed under. Every writer replaces a store by a rename, which
// gives it a new identity, so a reader never sees an older list than the file holds.
template <class T>
class StoreCache {
 public:
  // `parse` takes the file's text (nothing when it cannot be read) and returns the value.
  template <class Parse>
  std::shared_ptr<const T> get(const std::filesystem::path& path, Parse parse) {
    const auto stamp = platform::regular_file_stamp(path);
    if (stamp) {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(path); it != entries_.end() && same(it->second.stamp, *stamp)) {
        return it->second.value;
      }
    }
    auto file = read_store_file(path);
    auto value = std::make_shared<const T>(parse(file.text));
    if (stamp) {
      std::lock_guard lock(mutex_);
      entries_.insert_or_assign(path, Entry{*stamp, value});
    }
    return value;
  }

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::shared_ptr<const T> value;
  };
  static bool same(const platform::FileStamp& a, const platform::FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
  }
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// Moves an unreadable store aside as `<name>.corrupt-<UTC time>`, so that the next save does
// not destroy what a person may still want to recover.
void move_aside_corrupt(const std::filesystem::path& path);

// A list store as last written, through `cache`: empty when missing or unreadable. `parse`
// takes the text and gives the list, or nothing when the text is not a valid store.
template <class T, class Parse>
std::shared_ptr<const std::vector<T>> list_store_snapshot(StoreCache<std::vector<T>>& cache,
                                                          const std::filesystem::path& path,
                                                          Parse parse) {
  return cache.get(path, [&](const std::optional<std::string>& text) {
    if (!text) return std::vector<T>{};
    auto parsed = parse(*text);
    return parsed ? std::move(*parsed) : std::vector<T>{};
  });
}

// A list store read to be changed and saved: one that exists but is unreadable is moved aside
// first and reads as empty.
template <class T, class Parse>
std::vector<T> load_list_store_for_change(const std::filesystem::path& path, Parse parse) {
  auto file = read_store_file(path);
  if (!file.exists) return {};
  if (file.text) {
    if (auto parsed = parse(*file.text)) return std::move(*parsed);
  }
  move_aside_corrupt(path);
  return {};
}

// A person's file that is extended in place (decisions.md, the rules files, a SKILL.md): a
// missing file reads as empty; one that exists but cannot be read as UTF-8 text is an I/O
// error, so that it is never replaced by what we would write from nothing.
Result<std::string> read_user_text(const std::filesystem::path& path);
bool is_existing_file(const std::filesystem::path& path);

// Creates the parent folder and replaces `path` through a uniquely named temporary sibling.
Status replace_file(const std::filesystem::path& path, std::string_view contents);

// Pretty JSON with two-space indentation and a final line feed.
std::string pretty_json_line(const json::Value& value);
// Free JSON values keep their keys in byte order; stored records keep insertion order.
json::Value to_ordered(const Json& value);

// Path as text, unrepresentable characters replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Unicode tests and case changes used by the keyword splitters and the rule compiler.
bool is_alphanumeric(char32_t cp);
std::string capitalize_first(std::string_view text);
// First `max` characters, or the first `max - 3` and "..." when longer.
std::string truncate_chars(std::string_view text, std::size_t max);
std::size_t char_count(std::string_view text);

}  // namespace zorv::learning
