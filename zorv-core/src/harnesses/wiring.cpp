#include "harnesses/wiring.hpp"

#include <fmt/format.h>

#include <system_error>

#include "harnesses/audit.hpp"
#include "harnesses/companion.hpp"
#include "harnesses/config_files.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

namespace {

bool file_present(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec && fs::exists(p, ec);
}

std::string canonical_home_text(const fs::path& home) {
  std::error_code ec;
  auto c = fs::canonical(home, ec);
  return display_path(ec ? home : c);
}

std::string bearer(const std::string& token) {
  return fmt::format("Bearer {}", token);
}

Json stdio_args(const std::string& home_text) {
  return Json::array({"--home", home_text, "mcp", "--stdio"});
}

// `<name>.json.bak` / `<name>.json.tmp...`: the extension replaced, or appended when none.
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

Result<fs::path> workspace_folder(const WireHarnessOptions& o, std::string_view message) {
  if (o.workspace) return *o.workspace;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return fail(CoreError::config(std::string(message)));
  return cwd;
}

}  // namespace

Result<std::optional<std::string>> write_json_mcp_entry(const fs::path& path, const Json& entry,
                                                        bool vovoreroder_rules, bool dry_run,
                                                        bool secret) {
  Json doc = Json::object();
  const bool existed = file_present(path);
  if (existed) {
    auto text = util::read_file(path);
    if (!text) return fail(text.error());
    if (!util::trim_unicode_whitespace(*text).empty()) {
      auto parsed = json::parse_sorted(*text, json::DuplicateKeys::LastWins);
      if (!parsed) {
        return fail(CoreError::config(fmt::format(
            "Invalid strict JSON in '{}' (comments and trailing commas are unsupported): {}",
            display_path(path), parsed.error().text())));
      }
      doc = std::move(*parsed);
    }
  }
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
  const std::string text = write_json_document(doc);
  if (auto check = json::parse_sorted(text); !check) return fail(check.error());
  if (dry_run) return std::optional<std::string>();
  if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
  std::optional<std::string> backup;
  if (existed) {
    const fs::path bak = with_extension(path, "json.bak");
    // The copy may hold anyone's tokens: it is private unless the user made it otherwise.
    if (auto copied = copy_config_file(path, bak, true); !copied) return fail(copied.error());
    backup = display_path(bak);
  }
  if (auto written = replace_config_file(path, text, secret); !written) {
    return fail(written.error());
  }
  return backup;
}

Status write_toml_mcp_entry(const fs::path& path, const WireHarnessOptions& o, const fs::path& home,
                            bool dry_run) {
  toml::table doc;
  const bool existed = file_present(path);
  if (existed) {
    auto text = util::read_file(path);
    if (!text) return fail(text.error());
    if (!util::trim_unicode_whitespace(*text).empty()) {
      auto parsed = parse_toml(*text);
      if (!parsed) {
        return fail(CoreError::config(
            fmt::format("Invalid TOML in '{}': {}", display_path(path), parsed.error())));
      }
      doc = std::move(*parsed);
    }
  }
  if (!doc.contains("mcp_servers")) doc.insert("mcp_servers", toml::table{});
  auto* servers = doc.get_as<toml::table>("mcp_servers");
  if (servers == nullptr) {
    return fail(
        CoreError::config(fmt::format("Expected [mcp_servers] table in '{}'", display_path(path))));
  }
  toml::table entry;
  if (o.transport == WireTransport::stdio) {
    auto command = validate_binary_path(o.binary_path);
    entry.insert("command", command ? *command : o.binary_path);
    entry.insert("args", toml::array{"--home", display_path(home), "mcp", "--stdio"});
  } else {
    entry.insert("url", o.url);
    entry.insert("http_headers", toml::table{{"Authorization", bearer(o.bearer_token)}});
  }
  servers->insert_or_assign(kEntryName, std::move(entry));
  if (dry_run) return {};
  if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
  // The rewrite drops the file's comments: the old text stays beside it.
  if (existed) {
    if (auto copied = copy_config_file(path, with_extension(path, "toml.bak"), true); !copied) {
      return fail(copied.error());
    }
  }
  return replace_config_file(path, write_toml(doc), o.transport == WireTransport::https);
}

Result<std::vector<HarnessWireReport>> wire_harnesses(const core::HomeLayout& home,
                                                      const WireHarnessOptions& o) {
  auto uh = resolve_user_home(o.user_home);
  if (!uh) return fail(uh.error());
  const fs::path& user_home = *uh;
  const std::string home_text = canonical_home_text(home.root());
  auto validated = validate_binary_path(o.binary_path);
  const std::string command = validated ? *validated : o.binary_path;
  const bool https = o.transport == WireTransport::https;
  const std::string label = https ? "https" : "stdio";
  Json base;
  if (https) {
    base = Json{{"type", "http"},
                {"url", o.url},
                {"headers", Json{{"Authorization", bearer(o.bearer_token)}}}};
  } else {
    base = Json{{"type", "stdio"}, {"command", command}, {"args", stdio_args(home_text)}};
  }
  const auto W = [&](const fs::path& path) {
    return write_json_mcp_entry(path, base, false, o.dry_run, https);
  };

  std::vector<HarnessWireReport> reports;
  for (const HarnessTarget target : o.targets) {
    HarnessWireReport r;
    r.target = std::string(harness_target_id(target));
    r.transport = label;
    r.written = !o.dry_run;
    fs::path file;
    Result<std::optional<std::string>> backup = std::optional<std::string>();
    switch (target) {
      case HarnessTarget::claude_code: {
        file = user_home / ".claude.json";
        backup = W(file);
        if (!backup) return fail(backup.error());
        auto hook = install_claude_pretool_hook(home.root(), user_home, command, o.dry_run);
        if (!hook) return fail(hook.error());
        r.companion_path = display_path(*hook);
        break;
      }
      case HarnessTarget::claude_desktop:
        file = claude_desktop_config_path(user_home, o.appdata_dir);
        backup = W(file);
        break;
      case HarnessTarget::codex:
      case HarnessTarget::grok: {
        file = harness_config_path(target, home.root(), user_home, o.appdata_dir);
        if (auto w = write_toml_mcp_entry(file, o, home.root(), o.dry_run); !w) {
          return fail(w.error());
        }
        if (target == HarnessTarget::grok) {
          if (o.workspace) {
            if (auto w = W(*o.workspace / ".cursor" / "mcp.json"); !w) return fail(w.error());
          }
          if (auto c = copy_skills_to_agents_folder(home.root(), user_home, o.dry_run); !c) {
            return fail(c.error());
          }
        }
        break;
      }
      case HarnessTarget::cursor:
      case HarnessTarget::roo_code: {
        fs::path folder = user_home;
        if (o.workspace_scope) {
          auto ws = workspace_folder(o, "Cannot resolve workspace directory");
          if (!ws) return fail(ws.error());
          folder = *ws;
        }
        file = folder / (target == HarnessTarget::cursor ? ".cursor" : ".roo") / "mcp.json";
        backup = W(file);
        break;
      }
      case HarnessTarget::generic_mcp:
        file = o.generic_output ? *o.generic_output : home.root() / "generic_mcp_config.json";
        backup = W(file);
        break;
      case HarnessTarget::vovoreroder: {
        Json entry;
        if (https) {
          entry = Json{{"serverUrl", o.url},
                       {"headers", Json{{"Authorization", bearer(o.bearer_token)}}},
                       {"disabled", false}};
        } else {
          if (!validated) return fail(validated.error());
          entry = Json{{"command", *validated},
                       {"args", stdio_args(home_text)},
                       {"env", Json{{"ZORV_HOME", home_text}}},
                       {"disabled", false}};
        }
        if (o.workspace_scope) {
          auto ws = workspace_folder(o, "Cannot resolve workspace directory for --workspace");
          if (!ws) return fail(ws.error());
          file = *ws / ".agents" / "mcp_config.json";
          r.target = "vovoreroder-workspace";
        } else {
          file = user_home / ".gemini" / "config" / "mcp_config.json";
        }
        backup = write_json_mcp_entry(file, entry, true, o.dry_run, https);
        if (!backup) return fail(backup.error());
        if (!o.workspace_scope) {
          if (auto s = write_zorv_skill_file(user_home, o.dry_run); !s) return fail(s.error());
          auto gemini = write_gemini_auto_invoke_block(user_home, o.dry_run);
          if (!gemini) return fail(gemini.error());
          r.companion_path = display_path(*gemini);
        }
        break;
      }
    }
    if (!backup) return fail(backup.error());
    r.backup_path = *backup;
    r.config_path = display_path(file);
    reports.push_back(std::move(r));
  }
  return reports;
}

Result<bool> unwire_harness(HarnessTarget target, const core::HomeLayout& home,
                            const std::optional<fs::path>& user_home,
                            const std::optional<fs::path>& appdata_dir) {
  auto uh = resolve_user_home(user_home);
  if (!uh) return fail(uh.error());
  const fs::path path = harness_config_path(target, home.root(), *uh, appdata_dir);
  if (!file_present(path)) return false;
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  if (is_toml_target(target)) {
    auto doc = parse_toml(*text);
    if (!doc) {
      return fail(CoreError::config(
          fmt::format("Invalid TOML in '{}': {}", display_path(path), doc.error())));
    }
    auto* servers = doc->get_as<toml::table>("mcp_servers");
    if (servers == nullptr || !servers->contains(kEntryName)) return false;
    servers->erase(kEntryName);
    if (auto copied = copy_config_file(path, with_extension(path, "toml.bak"), true); !copied) {
      return fail(copied.error());
    }
    if (auto w = replace_config_file(path, write_toml(*doc), false); !w) return fail(w.error());
    return true;
  }
  auto doc = json::parse_sorted(*text, json::DuplicateKeys::LastWins);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return false;
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object() ||
      !servers->contains(std::string(kEntryName))) {
    return false;
  }
  servers->erase(std::string(kEntryName));
  if (auto w = replace_config_file(path, write_json_document(*doc), false); !w) {
    return fail(w.error());
  }
  return true;
}

Result<std::vector<HarnessWireStatus>> list_harness_wire_status(
    const core::HomeLayout& home, const std::optional<fs::path>& user_home,
    const std::optional<fs::path>& appdata_dir) {
  auto uh = resolve_user_home(user_home);
  if (!uh) return fail(uh.error());
  std::vector<HarnessWireStatus> out;
  for (auto t : {HarnessTarget::vovoreroder, HarnessTarget::claude_code,
                 HarnessTarget::claude_desktop, HarnessTarget::codex, HarnessTarget::grok}) {
    HarnessWireStatus s;
    s.target = std::string(harness_target_id(t));
    s.display_name = std::string(harness_display_name(t));
    const fs::path path = harness_config_path(t, home.root(), *uh, appdata_dir);
    s.config_path = display_path(path);
    if (auto text = read_text_file(path)) {
      if (is_toml_target(t)) {
        if (auto doc = parse_toml(*text)) {
          const auto* servers = doc->get_as<toml::table>("mcp_servers");
          s.wired = servers != nullptr && servers->contains(kEntryName);
        }
      } else if (auto doc = json::parse_sorted(*text, json::DuplicateKeys::LastWins)) {
        const auto servers = doc->is_object() ? doc->find("mcpServers") : doc->end();
        s.wired = servers != doc->end() && servers->is_object() &&
                  servers->contains(std::string(kEntryName));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

OrderedJson wire_report_to_json(const HarnessWireReport& r) {
  return record_kit::write_record_ordered(r);
}

OrderedJson wire_status_to_json(const HarnessWireStatus& s) {
  return record_kit::write_record_ordered(s);
}

}  // namespace zorv::harnesses
