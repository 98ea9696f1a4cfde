#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Replaces the file through a temporary sibling renamed over it. An existing file keeps its
// permission bits; a new one holding a secret (a bearer token) is created 0600.
Status replace_config_file(const std::filesystem::path& path, std::string_view text, bool secret);
// Copies `from` over `to` the same way (the copy of a file holding a secret is private too).
Status copy_config_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        bool secret);

}  // namespace zorv::harnesses
