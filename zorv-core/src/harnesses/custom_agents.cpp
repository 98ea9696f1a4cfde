#include "harnesses/custom_agents.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "core/home_file_lock.hpp"
#include "harnesses/companion.hpp"
#include "harnesses/companion_texts.hpp"
#include "harnesses/config_files.hpp"
#include "harnesses/targets.hpp"
#include "platform/confined_file.hpp"
#include "platform/file_status.hpp"
#include "platform/home_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdLength = 48;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The stored list, or the reason it cannot be used: an upsert must not replace entries it
// could not read.
Result<std::vector<CustomAgentConfig>> read_list_strict(const fs::path& home) {
  const fs::path path = custom_agents_path(home);
  if (!present(path)) return std::vector<CustomAgentConfig>{};
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  auto doc = json::parse_sorted(*text);
  if (!doc) return fail(doc.error());
  std::vector<CustomAgentConfig> out;
  if (auto s = record_kit::ValueTraits<std::vector<CustomAgentConfig>>::decode(*doc, out); !s) {
    return fail(CoreError::json(s.error()));
  }
  return out;
}

// Writes the service's entry into the agent's JSON file; whether it was written.
Result<bool> wire_agent_config(const fs::path& home, const CustomAgentConfig& agent,
                               std::string_view binary_path, std::string_view mcp_url,
                               std::string_view token) {
  const std::string trimmed(util::trim_unicode_whitespace(agent.config_path));
  if (trimmed.empty()) return false;
  const fs::path path(trimmed);
  if (path.has_extension() && util::ascii_lower(path.extension().string()) != ".json") {
    return false;
  }
  Json doc = Json::object();
  auto text = read_agent_file(path);
  if (!text) return fail(text.error());
  if (*text) {
    if (auto number = inexact_json_number(**text)) {
      return fail(CoreError::config(
          fmt::format("'{}' holds the number {}, which a rewrite would change; the file is left "
                      "as it is",
                      display_path(path), *number)));
    }
    // The agent's own text is kept beside it before anything replaces it; without that copy
    // the upsert stops here.
    fs::path bak = path;
    bak += ".bak";
    if (auto copied = copy_config_file(path, bak, true); !copied) return fail(copied.error());
    auto parsed = json::parse_sorted(**text, json::DuplicateKeys::LastWins);
    doc = parsed ? std::move(*parsed) : Json::object();
  }
  if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
  if (!doc.is_object()) {
    return fail(CoreError::config("Target config JSON must be a JSON object"));
  }
  if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::object();
  Json& servers = doc["mcpServers"];
  if (!servers.is_object()) return false;
  const bool https = agent.transport == "https";
  Json entry;
  if (https) {
    entry = Json{{"serverUrl", std::string(mcp_url)},
                 {"headers", Json{{"Authorization", fmt::format("Bearer {}", token)}}}};
  } else {
    auto command = validate_binary_path(binary_path);
    const std::string home_text = display_path(home);
    entry = Json{{"command", command ? *command : std::string(binary_path)},
                 {"args", Json::array({"--home", home_text, "mcp", "--stdio", "--mode", "full"})},
                 {"env", Json{{"ZORV_HOME", home_text}}}};
  }
  servers[std::string(kEntryName)] = std::move(entry);
  if (auto w = replace_config_file(path, write_json_document(doc), https); !w) {
    return fail(w.error());
  }
  return true;
}

// Appends the auto-invoke block once; a rules file it cannot read or write is left alone, and
// so is a link at its name.
void append_rules_block(const std::optional<std::string>& rules_file) {
  if (!rules_file) return;
  const std::string trimmed(util::trim_unicode_whitespace(*rules_file));
  if (trimmed.empty()) return;
  const fs::path path(trimmed);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string existing;
  if (util::path_exists_no_follow(path)) {
    if (platform::is_symlink_no_follow(path)) return;
    auto text = read_agent_file(path);
    if (!text || !*text || !util::is_valid_utf8(**text)) return;
    existing = std::move(**text);
  }
  if (existing.find("ZORV_AUTO_INVOKE_START") != std::string::npos) return;
  const std::string content = util::trim_unicode_whitespace(existing).empty()
                                  ? std::string(kAutoInvokeBlock)
                                  : fmt::format("{}\n\n{}", existing, kAutoInvokeBlock);
  (void)platform::write_file_confined_path(path.parent_path(), path.filename(), content);
}

// A relative path would be taken from whatever folder the program runs in.
Status check_absolute(std::string_view field, std::string& text) {
  text = platform::expand_home_prefix(text);
  const std::string trimmed(util::trim_unicode_whitespace(text));
  if (trimmed.empty() || fs::path(trimmed).is_absolute()) return {};
  return fail(CoreError::config(
      fmt::format("Custom agent {} '{}' must be an absolute path", field, trimmed)));
}

}  // namespace

std::string slugify_agent_id(std::string_view text) {
  const std::string lowered = util::ascii_lower(util::trim_unicode_whitespace(text));
  std::string slug;
  // Every character that is not an ASCII letter or digit becomes one dash; a multi-byte
  // character counts once, by its lead byte.
  for (unsigned char ch : lowered) {
    if ((ch & 0xC0) == 0x80) continue;
    slug += ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) ? static_cast<char>(ch) : '-';
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "custom-agent";
  const auto last = slug.find_last_not_of('-');
  slug = slug.substr(first, last - first + 1);
  if (slug.size() > kMaxIdLength) slug.resize(kMaxIdLength);
  return slug;
}

fs::path custom_agents_path(const fs::path& home) {
  return home / "custom_agents.json";
}

std::vector<CustomAgentConfig> load_custom_agents(const fs::path& home) {
  auto list = read_list_strict(home);
  return list ? std::move(*list) : std::vector<CustomAgentConfig>{};
}

std::string encode_custom_agents(const std::vector<CustomAgentConfig>& agents) {
  OrderedJson list = OrderedJson::array();
  for (const auto& a : agents) list.push_back(record_kit::write_record_ordered(a));
  return json::write_pretty(list) + "\n";
}

Status save_custom_agents(const fs::path& home, const std::vector<CustomAgentConfig>& agents) {
  if (auto made = util::create_dirs(home); !made) return fail(made.error());
  return util::write_file_atomic(custom_agents_path(home), encode_custom_agents(agents));
}

Result<bool> remove_custom_agent(const fs::path& home, std::string_view id) {
  std::lock_guard lock(core::home_file_lock(custom_agents_path(home)));
  auto list = load_custom_agents(home);
  const auto removed = std::erase_if(list, [&](const auto& a) { return a.id == id; });
  if (removed == 0) return false;
  if (auto saved = save_custom_agents(home, list); !saved) return fail(saved.error());
  return true;
}

Result<CustomAgentConfig> decode_custom_agent(const Json& value) {
  return record_kit::decode_value<CustomAgentConfig>(value);
}

Result<CustomAgentConfig> upsert_custom_agent(const fs::path& home, std::string_view binary_path,
                                              std::string_view mcp_url,
                                              std::string_view bearer_token,
                                              CustomAgentConfig agent) {
  const std::string name(util::trim_unicode_whitespace(agent.name));
  if (name.empty()) return fail(CoreError::config("Custom agent name cannot be empty"));
  const std::string_view id = util::trim_unicode_whitespace(agent.id);
  agent.id = slugify_agent_id(id.empty() ? std::string_view(name) : id);
  agent.name = name;
  agent.transport = util::ascii_lower(util::trim_unicode_whitespace(agent.transport)) == "https"
                        ? "https"
                        : "stdio";
  agent.privacy_tier =
      util::ascii_lower(util::trim_unicode_whitespace(agent.privacy_tier)) == "work_locked"
          ? "work_locked"
          : "personal";
  agent.updated_at = util::now_rfc3339();
  if (auto s = check_absolute("config_path", agent.config_path); !s) return fail(s.error());
  if (auto s = agent.rules_file_path ? check_absolute("rules_file_path", *agent.rules_file_path)
                                     : Status{};
      !s) {
    return fail(s.error());
  }

  // The whole change holds the list's lock, and a list that cannot be read stops it before
  // any file is touched: saving would drop the entries it holds.
  std::lock_guard lock(core::home_file_lock(custom_agents_path(home)));
  auto list = read_list_strict(home);
  if (!list) {
    return fail(CoreError::config(
        fmt::format("custom_agents.json cannot be read: {}", list.error().message())));
  }
  auto wired = wire_agent_config(home, agent, binary_path, mcp_url, bearer_token);
  if (!wired) return fail(wired.error());
  agent.wired_ok = *wired;
  append_rules_block(agent.rules_file_path);
  bool replaced = false;
  for (auto& existing : *list) {
    if (existing.id == agent.id) {
      existing = agent;
      replaced = true;
      break;
    }
  }
  if (!replaced) list->push_back(agent);
  if (auto saved = save_custom_agents(home, *list); !saved) return fail(saved.error());
  return agent;
}

}  // namespace zorv::harnesses
