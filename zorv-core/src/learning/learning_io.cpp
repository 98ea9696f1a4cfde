/*
 * Holds the time, file and text helpers behind the learning stores. Damaged files are met in two
 * ways: read_store_file reports a store that exists but has no text, which lets a caller move it
 * aside and start empty, while read_user_text returns an error, so that a person's file is left as
 * it is. The text helpers count and cut by decoded characters, not bytes.
 */
#include "learning/learning_io.hpp"

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <chrono>
#include <system_error>

#include "util/files.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::learning {

namespace fs = std::filesystem;

std::string utc_now_text() {
  return util::now_rfc3339();
}

std::int64_t unix_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> parse_time_seconds(std::string_view text) {
  auto t = util::parse_rfc3339(text);
  if (!t) return std::nullopt;
  // Floor rounds towards the earlier second even before the epoch: -0.5 s gives -1, where a plain
  // cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::optional<json::Value> parse_store_array(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

StoreFile read_store_file(const fs::path& path) {
  StoreFile out;
  std::error_code ec;
  // Links are not followed, so a dangling link exists but has no text and is treated like a
  // damaged store.
  out.exists = fs::exists(fs::symlink_status(path, ec));
  if (!out.exists) return out;
  auto text = util::read_file(path);
  if (text && util::is_valid_utf8(*text)) out.text = std::move(*text);
  return out;
}

void move_aside_corrupt(const fs::path& path) {
  std::string stamp = utc_now_text();
  for (auto& c : stamp) {
    // Colons are not allowed in file names on some systems; 03:04:05 becomes 03-04-05.
    if (c == ':') c = '-';
  }
  fs::path aside = path;
  aside += ".corrupt-" + stamp;
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    spdlog::warn("Unreadable {} could not be moved aside: {}", path_text(path), ec.message());
  } else {
    spdlog::warn("Unreadable {} moved aside as {}", path_text(path), path_text(aside));
  }
}

Result<std::string> read_user_text(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    // A dangling link is present though its target is not, so it goes on to the read instead of
    // passing as an empty file.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::string();
  }
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  if (!util::is_valid_utf8(*text)) {
    return fail(CoreError::io("stream did not contain valid UTF-8"));
  }
  return text;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

Status replace_file(const fs::path& path, std::string_view contents) {
  if (path.has_parent_path()) {
    // The temporary sibling is created in this folder, so it must exist first. A bare file name
    // has no parent and skips this.
    if (auto made = util::create_dirs(path.parent_path()); !made) return made;
  }
  return util::write_file_atomic(path, contents);
}

std::string pretty_json_line(const json::Value& value) {
  return json::write_pretty(value) + "\n";
}

// Copies recursively, and numbers keep their own type, so an unsigned value above the signed
// 64-bit range is not changed. Kinds without a JSON text form, such as binary, become null.
json::Value to_ordered(const Json& value) {
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(*it);
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& v : value) out.push_back(to_ordered(v));
    return out;
  }
  switch (value.type()) {
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    default:
      return nullptr;
  }
}

std::string path_text(const fs::path& path) {
  return util::to_valid_utf8(path.native());
}

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  // Number letters and other numbers count too, so "½" passes, while "_" does not.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string capitalize_first(std::string_view text) {
  const auto trimmed = util::trim_unicode_whitespace(text);
  if (trimmed.empty()) return {};
  const auto first = util::decode_utf8(trimmed, 0);
  std::string out;
  if (first.valid) {
    // Two units, because a character above U+FFFF takes a surrogate pair.
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(first.cp));
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root rules, so "i" becomes "I" whatever the system's
    // language. The result can be longer than one character: "ß" gives "SS".
    const int32_t n = u_strToUpper(dest, 8, src, src_len, "", &status);
    if (U_SUCCESS(status) && n <= 8) {
      for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(dest, i, n, c);
        util::append_utf8(out, static_cast<char32_t>(c));
      }
    } else {
      out.append(trimmed.substr(0, first.len));
    }
  } else {
    out.append(trimmed.substr(0, first.len));
  }
  out.append(trimmed.substr(first.len));
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += util::decode_utf8(text, i).len;
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  // The dots count towards the limit: 12 characters with a `max` of 10 keep 7 and add 3. The test
  // keeps the unsigned subtraction from wrapping when `max` is below 3.
  const std::size_t keep = max >= 3 ? max - 3 : 0;
  return std::string(util::utf8_prefix(text, keep)) + "...";
}

}  // namespace zorv::learning
