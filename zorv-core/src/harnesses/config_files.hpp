#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "error/core_error.hpp"
#include "util/json.hpp"

// Reading and replacing the agents' configuration files.
namespace zorv::harnesses {

// The file's text when it can be read and is UTF-8; otherwise the reason, as text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);
// One TOML document; the reader's message on failure.
std::expected<toml::table, std::string> parse_toml(std::string_view text);
std::string write_toml(const toml::table& table);
// Two-space indentation (keys in byte order, as the value keeps them) and one line feed.
std::string write_json_document(const Json& doc);

// The text with the table `[a.b]` named by `key` (its header, its keys and its sub-tables)
// replaced by `table_text`, or removed when that is empty; every other byte stays, comments
// included. A table not found is appended at the end. Nothing when the text cannot be split
// into tables (an unterminated string); the caller checks the result by parsing it.
std::optional<std::string> replace_toml_table(std::string_view text,
                                              const std::vector<std::string>& key,
                                              std::string_view table_text);
// A TOML basic string, quotes included.
std::string toml_quoted(std::string_view text);

// The first number of a JSON text that the document model cannot hold exactly (an integer
// beyond 64 bits, a fraction with more digits than a double keeps), as written; nothing when
// every number survives a rewrite unchanged in value.
std::optional<std::string> inexact_json_number(std::string_view text);

// The file that a write to `path` lands on: `path` itself, or the final target of a link
// there, so that an agent file kept in a dotfiles folder is updated where it lives and the
// link stays. Config when the link leads nowhere.
Result<std::filesystem::path> resolve_config_target(const std::filesystem::path& path);

// Replaces the file (the target of a link at `path`) through a temporary sibling renamed over
// it. A file holding a secret (a bearer token) ends 0600 whatever its mode was; any other
// existing file keeps its permission bits.
Status replace_config_file(const std::filesystem::path& path, std::string_view text, bool secret);
// Copies `from` over `to` the same way; the copy is private (0600) when `secret`.
Status copy_config_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        bool secret);
// `to`, or when something is there already the first free `<to>.<n>`: a later copy never
// replaces an earlier one.
std::filesystem::path free_backup_path(const std::filesystem::path& to);

// The most an agent's configuration file may hold; anything larger is not read.
inline constexpr std::uint64_t kMaxAgentFileBytes = 16u << 20;

// The text of an agent's file, read through a link at `path` but only from a regular file
// and at most kMaxAgentFileBytes; nothing when there is no file. Io naming the path otherwise.
Result<std::optional<std::string>> read_agent_file(const std::filesystem::path& path);
// An agent's strict-JSON file as a document: no file or blank text gives an empty object;
// text that does not parse, or whose numbers a rewrite would change, is a Config error
// naming the file.
Result<Json> load_agent_json(const std::filesystem::path& path);

// One file change, read and checked, that has not touched the disk yet: a caller changing
// several files prepares them all first, so that one that cannot be changed stops the others.
struct PreparedWrite {
  std::filesystem::path path;  // as named: a link there stays and its target is written
  std::string text{};
  bool secret = false;                            // holds a bearer token: ends 0600
  std::optional<std::filesystem::path> backup{};  // the old text is copied here first
};
// Creates the folder, makes the backup, then replaces the file.
Status commit_prepared_write(const PreparedWrite& write);

// `mcpServers.zorv` set to `entry` in a strict-JSON file; the backup is `<name>.json.bak`
// when the file exists.
Result<PreparedWrite> prepare_json_mcp_entry(const std::filesystem::path& path, const Json& entry,
                                             bool vovoreroder_rules, bool secret);
// `mcpServers.zorv` removed; nothing when the file holds none. Parse failures are Json errors.
Result<std::optional<PreparedWrite>> prepare_json_mcp_removal(const std::filesystem::path& path);

// The `mcp_servers.zorv` table of a TOML file: a stdio entry (`command`, `args`) or an HTTP
// one (`url` and the header table named `headers_key`).
struct TomlEntry {
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::string headers_key;
  std::string authorization;
};
struct PreparedToml {
  std::optional<PreparedWrite> write;  // nothing: no change to make
};
// Sets (`entry`) or removes (null) the table, editing the text in place; when the file's
// layout does not allow that, the whole document is rewritten and its old text kept in a
// backup that never replaces an earlier one.
Result<PreparedToml> prepare_toml_mcp_entry(const std::filesystem::path& path,
                                            const TomlEntry* entry, bool secret);

}  // namespace zorv::harnesses
