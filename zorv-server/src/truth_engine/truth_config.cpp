/*
 * Loads the user's truth settings and decides from them which external documentation sources a
 * lookup may reach. The JSON file is decoded over built-in defaults, and the two resolvers then
 * combine the result with environment variables, which take precedence over the file. Each
 * resolver returns nothing when its source is not set up, which callers treat as a source to skip
 * and not as an error. The host check is separate: whoever sends a request to a resolved Tier-1
 * endpoint has to call it first.
 */
#include "truth_engine/truth_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::truth_engine {

namespace {

namespace fs = std::filesystem;
using Value = json::Value;

constexpr std::string_view kConfigFile = "truth_config.json";
constexpr std::string_view kRecordName = "struct TruthConfig";

bool blank(std::string_view text) {
  return util::trim_unicode_whitespace(text).empty();
}

// Unset and non-UTF-8 values count as unset.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Status read_bool(const Value& v, bool& out) {
  if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_text(const Value& v, std::optional<std::string>& out) {
  // A JSON null leaves the field as it was, so writing null in the file means the same as leaving
  // the key out.
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Status read_list(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  // The list replaces what the caller had put there instead of adding to it. On a bad item it is
  // left half filled, which does no harm because decode_config then drops the whole record.
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return fail(json::invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result<TruthConfig> decode_config(const Value& root) {
  if (!root.is_object()) return fail(json::invalid_type(root, kRecordName));
  TruthConfig c;
  // Filled in before the loop so that a file without this key keeps the defaults. A file that
  // gives an empty array ends up with no domains, and check_tier1_host then accepts loopback names
  // alone.
  c.tier1_allowed_domains = default_tier1_allowed_domains();
  for (const auto& [key, value] : root.items()) {
    Status s;
    if (key == "context7_enabled") {
      s = read_bool(value, c.context7_enabled);
    } else if (key == "context7_url") {
      s = read_text(value, c.context7_url);
    } else if (key == "context7_command") {
      if (!value.is_null()) {
        std::vector<std::string> command;
        s = read_list(value, command);
        c.context7_command = std::move(command);
      }
    } else if (key == "tier1_docs_enabled") {
      s = read_bool(value, c.tier1_docs_enabled);
    } else if (key == "tier1_docs_endpoint") {
      s = read_text(value, c.tier1_docs_endpoint);
    } else if (key == "tier1_docs_api_key") {
      s = read_text(value, c.tier1_docs_api_key);
    } else if (key == "tier1_docs_api_key_env") {
      s = read_text(value, c.tier1_docs_api_key_env);
    } else if (key == "tier1_allowed_domains") {
      s = read_list(value, c.tier1_allowed_domains);
    }
    // Stops at the first value of the wrong type. Unknown keys leave the status untouched and are
    // ignored.
    if (!s) return fail(s.error());
  }
  return c;
}

}  // namespace

std::vector<std::string> default_tier1_allowed_domains() {
  return {"docs.rs",
          "en.cppreference.com",
          "developer.mozilla.org",
          "modelcontextprotocol.io",
          "sqlite.org",
          "doc.qt.io",
          "www.lua.org"};
}

Result<TruthConfig> load_truth_config(const core::HomeLayout& home) {
  const fs::path path = home.root() / kConfigFile;
  // A file that cannot be looked at counts as absent.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // The struct itself starts with an empty domain list, so the defaults must be added here as
    // well as in decode_config.
    TruthConfig defaults;
    defaults.tier1_allowed_domains = default_tier1_allowed_domains();
    return defaults;
  }
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error());
  return decode_config(*parsed);
}

std::optional<DocsServerConfig> resolve_context7_server(const core::HomeLayout& home,
                                                        const TruthConfig& config) {
  const auto by_url = [](std::string url) {
    return DocsServerConfig{"context7", std::move(url), {}, std::string(kContext7PackagePin),
                            true,       std::nullopt};
  };
  // A blank variable or setting counts as unset and falls through to the next source.
  if (auto url = env_var("ZORV_CONTEXT7_URL"); url && !blank(*url)) return by_url(*url);
  if (config.context7_url && !blank(*config.context7_url)) return by_url(*config.context7_url);
  if (config.context7_command && !config.context7_command->empty()) {
    return DocsServerConfig{
        "context7", std::nullopt, *config.context7_command, std::string(kContext7PackagePin),
        true,       std::nullopt};
  }
  auto servers = mcp_pool::load_mcp_servers_file(home);
  if (!servers) return std::nullopt;
  // The first entry with this name is used; later ones are not looked at.
  for (auto& server : *servers) {
    if (server.name != "context7") continue;
    DocsServerConfig docs{"context7",
                          std::nullopt,
                          {},
                          server.package_pin.value_or(std::string(kContext7PackagePin)),
                          server.pinned,
                          std::nullopt};
    // Moved last, because the pin fields above are read from the same entry. With this set,
    // docs_server_config ignores the empty URL and command.
    docs.configured = std::move(server);
    return docs;
  }
  return std::nullopt;
}

std::optional<Tier1DocsEndpoint> resolve_tier1_docs_endpoint(const TruthConfig& config) {
  // The variable switches Tier-1 on even when the file has it disabled. Its key comes from the
  // environment too, so a key from the file is never paired with an endpoint that the file did not
  // name.
  if (auto endpoint = env_var("ZORV_TIER1_DOCS_ENDPOINT"); endpoint && !blank(*endpoint)) {
    return Tier1DocsEndpoint{*endpoint, env_var("ZORV_TIER1_DOCS_API_KEY")};
  }
  if (!config.tier1_docs_enabled || !config.tier1_docs_endpoint ||
      blank(*config.tier1_docs_endpoint)) {
    return std::nullopt;
  }
  Tier1DocsEndpoint out{std::string(util::trim_unicode_whitespace(*config.tier1_docs_endpoint)),
                        std::nullopt};
  // A key written in the file beats the variable that the file names. If that variable is unset,
  // the endpoint is returned without a key.
  if (config.tier1_docs_api_key && !blank(*config.tier1_docs_api_key)) {
    out.api_key = config.tier1_docs_api_key;
  } else if (config.tier1_docs_api_key_env) {
    out.api_key = env_var(config.tier1_docs_api_key_env->c_str());
  }
  return out;
}

Status check_tier1_host(std::string_view host_in, const TruthConfig& config) {
  const std::string host = util::ascii_lower(host_in);
  if (host == "127.0.0.1" || host == "localhost") return {};
  for (const auto& domain : config.tier1_allowed_domains) {
    if (host == domain) return {};
    // Matches whole labels only. For "docs.rs", the host "api.docs.rs" has 11 characters against
    // 7, and index 11 - 7 - 1 = 3 is a dot, so it passes; "mydocs.rs" has 'y' at index 1 and does
    // not. The size test comes first so that the index cannot wrap below zero.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return {};
    }
  }
  return fail(CoreError::config(
      fmt::format("Tier-1 endpoint host '{}' is not in allowed official doc domains", host)));
}

}  // namespace zorv::truth_engine
