#include "harnesses/config_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <system_error>

#include "harnesses/targets.hpp"
#include "platform/file_status.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected("Is a directory (os error 21)");
  // An agent's file is read only as a regular file and only so far: a FIFO or a device
  // planted at its name must not hang or flood the reader.
  auto target = resolve_config_target(path);
  if (!target) return std::unexpected(target.error().message());
  auto text = platform::read_regular_file_no_follow(
      *target, kMaxAgentFileBytes, [](const fs::path&) { return true; }, "");
  if (!text) return std::unexpected(fmt::format("{}: {}", error::lossy_path(path), text.error()));
  if (!util::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << " at line " << e.source().begin.line << ", column "
        << e.source().begin.column;
    return std::unexpected(out.str());
  }
}

std::string write_toml(const toml::table& table) {
  std::ostringstream out;
  out << table << '\n';
  return out.str();
}

std::string write_json_document(const Json& doc) {
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// A decimal number as sign, significant digits and power of ten, so that two spellings of
// one value compare equal ("1.50" and "15e-1").
struct Decimal {
  bool negative = false;
  std::string digits;
  long exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

Decimal decimal_of(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative = text[i++] == '-';
  long fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      d.digits += c;
      if (in_fraction) ++fraction_digits;
    } else {
      break;
    }
  }
  long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::string_view e = text.substr(i + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  d.exponent = exp - fraction_digits;
  const auto first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};
  d.digits.erase(0, first);
  while (d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  return d;
}

// Only the floating-point texts matter: nlohmann keeps every integer that fits 64 bits.
struct NumberCheck : nlohmann::json_sax<Json> {
  std::optional<std::string> inexact;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& text) override {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (decimal_of(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))) !=
        decimal_of(text)) {
      inexact = text;
      return false;
    }
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

std::optional<unsigned> existing_mode(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!ec && fs::exists(st)) return static_cast<unsigned>(st.permissions() & fs::perms::mask);
  return std::nullopt;
}

std::optional<unsigned> mode_for(const fs::path& path, bool secret) {
  if (secret) return util::kSecretFileMode;
  return existing_mode(path);
}

// One line of a TOML text and what the line scanner found on it.
struct TomlLine {
  std::size_t begin = 0;
  std::size_t end = 0;  // after its line feed
  bool header = false;
  std::vector<std::string> key;
  bool content = false;  // holds something besides blanks and a comment
};

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The dotted key of a table header (`[a."b".c]` or `[[a.b]]`); nothing for a form it does not
// know, such as a quoted key with escapes.
std::optional<std::vector<std::string>> header_key(std::string_view line) {
  std::size_t i = line.find('[') + 1;
  if (i < line.size() && line[i] == '[') ++i;
  std::vector<std::string> key;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return std::nullopt;
    std::string part;
    if (line[i] == '"' || line[i] == '\'') {
      const char q = line[i++];
      const auto close = line.find(q, i);
      if (close == std::string_view::npos) return std::nullopt;
      part = std::string(line.substr(i, close - i));
      if (q == '"' && part.find('\\') != std::string::npos) return std::nullopt;
      i = close + 1;
    } else {
      while (i < line.size() && bare_key_char(line[i])) part += line[i++];
      if (part.empty()) return std::nullopt;
    }
    key.push_back(std::move(part));
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    if (i < line.size() && line[i] == ']') return key;
    return std::nullopt;
  }
}

// Splits the text into lines and marks the table headers, keeping track of multi-line
// strings and arrays so that a line inside one is never taken for a header.
std::optional<std::vector<TomlLine>> scan_toml(std::string_view text) {
  enum class State : std::uint8_t { normal, ml_basic, ml_literal };
  State state = State::normal;
  int depth = 0;
  std::vector<TomlLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    TomlLine line;
    line.begin = pos;
    const auto nl = text.find('\n', pos);
    line.end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view body = text.substr(pos, line.end - pos);
    std::size_t i = 0;
    if (state == State::normal && depth == 0) {
      const auto first = body.find_first_not_of(" \t");
      if (first != std::string_view::npos && body[first] == '[') {
        auto key = header_key(body.substr(first));
        if (!key) return std::nullopt;
        line.header = true;
        line.content = true;
        line.key = std::move(*key);
        i = body.find(']', first);
        while (i < body.size() && body[i] == ']') ++i;
      }
    }
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (state == State::ml_basic) {
        line.content = true;
        if (c == '\\') {
          ++i;
        } else if (body.substr(i, 3) == "\"\"\"") {
          state = State::normal;
          i += 2;
        }
        continue;
      }
      if (state == State::ml_literal) {
        line.content = true;
        if (body.substr(i, 3) == "'''") {
          state = State::normal;
          i += 2;
        }
        continue;
      }
      if (c == '#') break;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      line.content = true;
      if (body.substr(i, 3) == "\"\"\"") {
        state = State::ml_basic;
        i += 2;
      } else if (body.substr(i, 3) == "'''") {
        state = State::ml_literal;
        i += 2;
      } else if (c == '"' || c == '\'') {
        for (++i; i < body.size() && body[i] != c; ++i) {
          if (c == '"' && body[i] == '\\') ++i;
        }
        if (i >= body.size()) return std::nullopt;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      }
    }
    pos = line.end;
    lines.push_back(std::move(line));
  }
  if (state != State::normal) return std::nullopt;
  return lines;
}

bool key_within(const std::vector<std::string>& key, const std::vector<std::string>& table) {
  return key.size() >= table.size() && std::equal(table.begin(), table.end(), key.begin());
}

}  // namespace

std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> replace_toml_table(std::string_view text,
                                              const std::vector<std::string>& key,
                                              std::string_view table_text) {
  auto lines = scan_toml(text);
  if (!lines) return std::nullopt;
  std::string out;
  bool placed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto& line = (*lines)[i];
    if (!line.header || !key_within(line.key, key)) continue;
    // The table runs to its last line of content: blank lines and comments before the next
    // header stay, since they introduce what follows.
    std::size_t last = i;
    std::size_t j = i + 1;
    for (; j < lines->size() && !(*lines)[j].header; ++j) {
      if ((*lines)[j].content) last = j;
    }
    out.append(text.substr(copied, line.begin - copied));
    if (!placed) {
      out.append(table_text);
      placed = true;
    }
    copied = (*lines)[last].end;
    i = last;
  }
  out.append(text.substr(copied));
  if (!placed && !table_text.empty()) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!out.empty()) out += '\n';
    out.append(table_text);
  }
  return out;
}

std::optional<std::string> inexact_json_number(std::string_view text) {
  NumberCheck check;
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json,
                          false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return check.inexact;
}

Result<fs::path> resolve_config_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  auto target = fs::canonical(path, ec);
  if (ec) {
    return fail(CoreError::config(fmt::format("The link '{}' does not lead to a file ({})",
                                              error::lossy_path(path), ec.message())));
  }
  return target;
}

Status replace_config_file(const fs::path& path, std::string_view text, bool secret) {
  auto target = resolve_config_target(path);
  if (!target) return fail(target.error());
  return util::write_file_atomic(*target, text, mode_for(*target, secret));
}

Status copy_config_file(const fs::path& from, const fs::path& to, bool secret) {
  auto text = read_agent_file(from);
  if (!text) return fail(text.error());
  if (!*text) return fail(CoreError::io(fmt::format("{}: no such file", error::lossy_path(from))));
  // The copy is a file of its own: a link planted at its name is replaced, not followed.
  return util::write_file_atomic(to, **text, mode_for(to, secret));
}

fs::path free_backup_path(const fs::path& to) {
  if (!util::path_exists_no_follow(to)) return to;
  for (unsigned n = 1;; ++n) {
    fs::path candidate = to;
    candidate += fmt::format(".{}", n);
    if (!util::path_exists_no_follow(candidate)) return candidate;
  }
}

namespace {

// `<name>.json.bak`: the extension replaced, or appended when there is none.
fs::path with_extension(const fs::path& path, std::string_view ext) {
  fs::path out = path;
  if (path.has_extension()) {
    out.replace_extension(ext);
  } else {
    out += ".";
    out += ext;
  }
  return out;
}

const std::vector<std::string> kServerTableKey = {"mcp_servers", std::string(kEntryName)};

toml::table toml_entry_table(const TomlEntry& e) {
  toml::table t;
  if (!e.url.empty()) {
    t.insert("url", e.url);
    t.insert(e.headers_key, toml::table{{"Authorization", e.authorization}});
  } else {
    t.insert("command", e.command);
    toml::array args;
    for (const auto& a : e.args) args.push_back(a);
    t.insert("args", std::move(args));
  }
  return t;
}

std::string toml_entry_text(const TomlEntry& e) {
  std::string out = "[mcp_servers." + std::string(kEntryName) + "]\n";
  if (!e.url.empty()) {
    out += "url = " + toml_quoted(e.url) + "\n";
    out += e.headers_key + " = { Authorization = " + toml_quoted(e.authorization) + " }\n";
  } else {
    out += "command = " + toml_quoted(e.command) + "\n";
    out += "args = [";
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      if (i > 0) out += ", ";
      out += toml_quoted(e.args[i]);
    }
    out += "]\n";
  }
  return out;
}

// The document without our entry, and without a server table that only held it, so that
// two documents can be compared on everything the user wrote.
toml::table without_entry(toml::table doc) {
  if (auto* servers = doc.get_as<toml::table>("mcp_servers")) {
    servers->erase(kEntryName);
    if (servers->empty()) doc.erase("mcp_servers");
  }
  return doc;
}

bool has_entry(const toml::table& doc) {
  const auto* servers = doc.get_as<toml::table>("mcp_servers");
  return servers != nullptr && servers->contains(kEntryName);
}

const toml::table* entry_of(const toml::table& doc) {
  const auto* servers = doc.get_as<toml::table>("mcp_servers");
  return servers != nullptr ? servers->get_as<toml::table>(kEntryName) : nullptr;
}

// Whether the in-place edit gave exactly the intended document.
bool edit_is_faithful(const toml::table& before, std::string_view edited,
                      const toml::table* wanted) {
  auto after = parse_toml(edited);
  if (!after) return false;
  const toml::table* got = entry_of(*after);
  if (wanted == nullptr ? has_entry(*after) : (got == nullptr || !(*got == *wanted))) return false;
  return without_entry(before) == without_entry(*after);
}

}  // namespace

Result<std::optional<std::string>> read_agent_file(const fs::path& path) {
  if (!util::path_exists_no_follow(path)) return std::optional<std::string>();
  auto target = resolve_config_target(path);
  if (!target) return fail(target.error());
  auto text = platform::read_regular_file_no_follow(
      *target, kMaxAgentFileBytes, [](const fs::path&) { return true; }, "");
  if (!text) {
    return fail(CoreError::io(fmt::format("{}: {}", error::lossy_path(path), text.error())));
  }
  return std::optional(std::move(*text));
}

Result<Json> load_agent_json(const fs::path& path) {
  auto text = read_agent_file(path);
  if (!text) return fail(text.error());
  if (!*text || util::trim_unicode_whitespace(**text).empty()) return Json::object();
  auto parsed = json::parse_sorted(**text, json::DuplicateKeys::LastWins);
  if (!parsed) {
    return fail(CoreError::config(fmt::format(
        "Invalid strict JSON in '{}' (comments and trailing commas are unsupported): {}",
        display_path(path), parsed.error().text())));
  }
  if (auto number = inexact_json_number(**text)) {
    return fail(CoreError::config(
        fmt::format("'{}' holds the number {}, which a rewrite would change; the file is left "
                    "as it is",
                    display_path(path), *number)));
  }
  return std::move(*parsed);
}

Status commit_prepared_write(const PreparedWrite& w) {
  auto target = resolve_config_target(w.path);
  if (!target) return fail(target.error());
  if (auto made = util::create_dirs(target->parent_path()); !made) return fail(made.error());
  // The copy may hold anyone's tokens: it is private unless the user made it otherwise.
  if (w.backup) {
    if (auto copied = copy_config_file(w.path, *w.backup, true); !copied) return copied;
  }
  return replace_config_file(w.path, w.text, w.secret);
}

Result<PreparedWrite> prepare_json_mcp_entry(const fs::path& path, const Json& entry,
                                             bool vovoreroder_rules, bool secret) {
  const bool existed = util::path_exists_no_follow(path);
  auto loaded = load_agent_json(path);
  if (!loaded) return fail(loaded.error());
  Json doc = std::move(*loaded);
  if (!doc.is_object()) {
    return fail(CoreError::config(fmt::format("Expected JSON object in '{}'", display_path(path))));
  }
  if (vovoreroder_rules) doc.erase("timeout");
  if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::object();
  Json& servers = doc["mcpServers"];
  if (!servers.is_object()) {
    return fail(
        CoreError::config(fmt::format("Expected 'mcpServers' object in '{}'", display_path(path))));
  }
  servers[std::string(kEntryName)] = entry;
  PreparedWrite w{.path = path, .text = write_json_document(doc), .secret = secret};
  if (auto check = json::parse_sorted(w.text); !check) return fail(check.error());
  if (existed) w.backup = with_extension(path, "json.bak");
  return w;
}

Result<std::optional<PreparedWrite>> prepare_json_mcp_removal(const fs::path& path) {
  auto text = read_agent_file(path);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<PreparedWrite>();
  auto doc = json::parse_sorted(**text, json::DuplicateKeys::LastWins);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return std::optional<PreparedWrite>();
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object() ||
      !servers->contains(std::string(kEntryName))) {
    return std::optional<PreparedWrite>();
  }
  if (auto number = inexact_json_number(**text)) {
    return fail(CoreError::config(
        fmt::format("'{}' holds the number {}, which a rewrite would change; the file is left "
                    "as it is",
                    display_path(path), *number)));
  }
  servers->erase(std::string(kEntryName));
  return std::optional(PreparedWrite{.path = path, .text = write_json_document(*doc)});
}

Result<PreparedToml> prepare_toml_mcp_entry(const fs::path& path, const TomlEntry* entry,
                                            bool secret) {
  auto text = read_agent_file(path);
  if (!text) return fail(text.error());
  const bool existed = text->has_value();
  const std::string original = existed ? **text : std::string();
  toml::table doc;
  if (!util::trim_unicode_whitespace(original).empty()) {
    auto parsed = parse_toml(original);
    if (!parsed) {
      return fail(CoreError::config(
          fmt::format("Invalid TOML in '{}': {}", display_path(path), parsed.error())));
    }
    doc = std::move(*parsed);
  }
  if (doc.contains("mcp_servers") && doc.get_as<toml::table>("mcp_servers") == nullptr) {
    return fail(
        CoreError::config(fmt::format("Expected [mcp_servers] table in '{}'", display_path(path))));
  }
  if (entry == nullptr && !has_entry(doc)) return PreparedToml{};
  std::optional<toml::table> wanted;
  if (entry != nullptr) wanted = toml_entry_table(*entry);
  PreparedWrite w{.path = path, .secret = secret};
  auto edited = replace_toml_table(original, kServerTableKey, entry ? toml_entry_text(*entry) : "");
  if (edited && edit_is_faithful(doc, *edited, wanted ? &*wanted : nullptr)) {
    w.text = std::move(*edited);
    return PreparedToml{std::move(w)};
  }
  // The layout keeps the entry somewhere the line editor does not reach (an inline table, a
  // dotted key): the document is written whole, its comments survive only in the backup.
  if (!doc.contains("mcp_servers")) doc.insert("mcp_servers", toml::table{});
  auto* servers = doc.get_as<toml::table>("mcp_servers");
  if (wanted) {
    servers->insert_or_assign(kEntryName, std::move(*wanted));
  } else {
    servers->erase(kEntryName);
  }
  w.text = write_toml(doc);
  if (existed) w.backup = free_backup_path(with_extension(path, "toml.bak"));
  return PreparedToml{std::move(w)};
}

}  // namespace zorv::harnesses
