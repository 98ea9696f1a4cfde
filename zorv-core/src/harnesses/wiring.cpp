#include "harnesses/wiring.hpp"

#include <algorithm>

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

Result<fs::path> workspace_folder(const WireHarnessOptions& o, std::string_view message) {
  if (o.workspace) return *o.workspace;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return fail(CoreError::config(std::string(message)));
  return cwd;
}

// The JSON entry of a target other than Vovoreroder, in the shape that agent documents.
Json json_entry(HarnessTarget target, const WireHarnessOptions& o, const std::string& command,
                const std::string& home_text) {
  if (o.transport == WireTransport::https) {
    // Roo Code tells its transports apart by `type` and knows HTTP as "streamable-http".
    const char* type = target == HarnessTarget::roo_code ? "streamable-http" : "http";
    return Json{{"type", type},
                {"url", o.url},
                {"headers", Json{{"Authorization", bearer(o.bearer_token)}}}};
  }
  // Claude Desktop's file documents local servers as `command` and `args` alone.
  if (target == HarnessTarget::claude_desktop) {
    return Json{{"command", command}, {"args", stdio_args(home_text)}};
  }
  return Json{{"type", "stdio"}, {"command", command}, {"args", stdio_args(home_text)}};
}

fs::path ca_path(const core::HomeLayout& home, const WireHarnessOptions& o) {
  if (o.ca_cert_path) return *o.ca_cert_path;
  std::error_code ec;
  auto certs = fs::canonical(home.certs_dir(), ec);
  return (ec ? home.certs_dir() : certs) / kLocalCaCertFileName;
}

Status commit_all(const std::vector<PreparedWrite>& writes) {
  for (const auto& w : writes) {
    if (auto s = commit_prepared_write(w); !s) return s;
  }
  return {};
}

}  // namespace

std::string ca_trust_setting(HarnessTarget target, const fs::path& ca) {
  // Codex reads its extra CA from a variable of its own; the other agents run on Node.js,
  // which adds the certificates of NODE_EXTRA_CA_CERTS to its built-in ones.
  const char* name =
      target == HarnessTarget::codex ? "CODEX_CA_CERTIFICATE" : "NODE_EXTRA_CA_CERTS";
  return fmt::format("{}={}", name, display_path(ca));
}

Result<std::optional<std::string>> write_json_mcp_entry(const fs::path& path, const Json& entry,
                                                        bool vovoreroder_rules, bool dry_run,
                                                        bool secret) {
  auto prepared = prepare_json_mcp_entry(path, entry, vovoreroder_rules, secret);
  if (!prepared) return fail(prepared.error());
  if (dry_run) return std::optional<std::string>();
  if (auto s = commit_prepared_write(*prepared); !s) return fail(s.error());
  return prepared->backup ? std::optional(display_path(*prepared->backup)) : std::nullopt;
}

Result<std::optional<std::string>> write_toml_mcp_entry(const fs::path& path,
                                                        const WireHarnessOptions& o,
                                                        const fs::path& home, bool dry_run,
                                                        std::string_view headers_key) {
  TomlEntry entry;
  if (o.transport == WireTransport::stdio) {
    auto command = validate_binary_path(o.binary_path);
    entry.command = command ? *command : o.binary_path;
    entry.args = {"--home", display_path(home), "mcp", "--stdio"};
  } else {
    entry.url = o.url;
    entry.headers_key = std::string(headers_key);
    entry.authorization = bearer(o.bearer_token);
  }
  auto prepared = prepare_toml_mcp_entry(path, &entry, o.transport == WireTransport::https);
  if (!prepared) return fail(prepared.error());
  if (dry_run || !prepared->write) return std::optional<std::string>();
  if (auto s = commit_prepared_write(*prepared->write); !s) return fail(s.error());
  const auto& backup = prepared->write->backup;
  return backup ? std::optional(display_path(*backup)) : std::nullopt;
}

namespace {

// Wires the targets in order; `keep_going` goes on past a target that fails, whose outcome is
// then its error, and otherwise the first failure ends the run.
Result<std::vector<HarnessWireOutcome>> wire_targets(const core::HomeLayout& home,
                                                     const WireHarnessOptions& o, bool keep_going) {
  auto uh = resolve_user_home(o.user_home);
  if (!uh) return fail(uh.error());
  const fs::path& user_home = *uh;
  const std::string home_text = canonical_home_text(home.root());
  auto validated = validate_binary_path(o.binary_path);
  const std::string command = validated ? *validated : o.binary_path;
  const bool https = o.transport == WireTransport::https;
  const std::string label = https ? "https" : "stdio";

  // A file two targets share (Cursor's project file, which Grok's workspace wiring writes too)
  // is written once per run: a second write would only back up what the first just wrote.
  std::vector<fs::path> written_files;
  const auto first_write = [&written_files](const fs::path& path) {
    if (std::ranges::find(written_files, path) != written_files.end()) return false;
    written_files.push_back(path);
    return true;
  };
  const auto wire_one = [&](HarnessTarget target) -> Result<HarnessWireReport> {
    if (https && target == HarnessTarget::claude_desktop) {
      return fail(CoreError::config(std::string(kClaudeDesktopStdioOnly)));
    }
    HarnessWireReport r;
    r.target = std::string(harness_target_id(target));
    r.transport = label;
    r.written = !o.dry_run;
    if (https) r.ca_trust = ca_trust_setting(target, ca_path(home, o));
    const auto W = [&](const fs::path& path) -> Result<std::optional<std::string>> {
      if (!first_write(path)) return std::optional<std::string>();
      return write_json_mcp_entry(path, json_entry(target, o, command, home_text), false, o.dry_run,
                                  https);
    };
    fs::path file;
    Result<std::optional<std::string>> backup = std::optional<std::string>();
    switch (target) {
      case HarnessTarget::claude_code: {
        file = user_home / ".claude.json";
        // Both files are read and checked before either is written: a settings file that
        // cannot take the hook must not leave `.claude.json` already changed.
        auto entry_write =
            prepare_json_mcp_entry(file, json_entry(target, o, command, home_text), false, https);
        if (!entry_write) return fail(entry_write.error());
        auto hook = prepare_claude_pretool_hook(home.root(), user_home, command);
        if (!hook) return fail(hook.error());
        r.companion_path = display_path(hook->script_path);
        if (!o.dry_run) {
          if (auto s = commit_all({*entry_write}); !s) return fail(s.error());
          if (auto s = commit_claude_pretool_hook(*hook); !s) return fail(s.error());
          if (entry_write->backup) backup = display_path(*entry_write->backup);
        }
        break;
      }
      case HarnessTarget::claude_desktop:
        file = claude_desktop_config_path(user_home, o.appdata_dir);
        backup = W(file);
        break;
      case HarnessTarget::codex:
      case HarnessTarget::grok: {
        file = harness_config_path(target, home.root(), user_home, o.appdata_dir);
        // Grok names the table of HTTP headers `headers`, Codex `http_headers`.
        backup = write_toml_mcp_entry(file, o, home.root(), o.dry_run,
                                      target == HarnessTarget::grok ? "headers" : "http_headers");
        if (!backup) return fail(backup.error());
        if (target == HarnessTarget::grok) {
          if (o.workspace && first_write(*o.workspace / ".cursor" / "mcp.json")) {
            auto cursor = write_json_mcp_entry(
                *o.workspace / ".cursor" / "mcp.json",
                json_entry(HarnessTarget::cursor, o, command, home_text), false, o.dry_run, https);
            if (!cursor) return fail(cursor.error());
          }
          if (auto c = copy_skills_to_agents_folder(home.root(), user_home, o.dry_run); !c) {
            return fail(c.error());
          }
        }
        break;
      }
      case HarnessTarget::cursor:
      case HarnessTarget::roo_code: {
        if (o.workspace_scope) {
          auto ws = workspace_folder(o, "Cannot resolve workspace directory");
          if (!ws) return fail(ws.error());
          file = *ws / (target == HarnessTarget::cursor ? ".cursor" : ".roo") / "mcp.json";
        } else {
          file = harness_config_path(target, home.root(), user_home, o.appdata_dir);
        }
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
    return r;
  };
  std::vector<HarnessWireOutcome> outcomes;
  for (const HarnessTarget target : o.targets) {
    auto report = wire_one(target);
    if (!report && !keep_going) return fail(report.error());
    outcomes.push_back({target, std::move(report)});
  }
  return outcomes;
}

}  // namespace

Result<std::vector<HarnessWireReport>> wire_harnesses(const core::HomeLayout& home,
                                                      const WireHarnessOptions& o) {
  // Refused before any target is written, so a run of several targets leaves no file
  // half-wired.
  if (o.transport == WireTransport::https &&
      std::ranges::find(o.targets, HarnessTarget::claude_desktop) != o.targets.end()) {
    return fail(CoreError::config(std::string(kClaudeDesktopStdioOnly)));
  }
  auto outcomes = wire_targets(home, o, false);
  if (!outcomes) return fail(outcomes.error());
  std::vector<HarnessWireReport> reports;
  for (auto& outcome : *outcomes) reports.push_back(std::move(*outcome.report));
  return reports;
}

Result<std::vector<HarnessWireOutcome>> wire_each_harness(const core::HomeLayout& home,
                                                          const WireHarnessOptions& o) {
  return wire_targets(home, o, true);
}

Result<bool> unwire_harness(HarnessTarget target, const core::HomeLayout& home,
                            const std::optional<fs::path>& user_home,
                            const std::optional<fs::path>& appdata_dir) {
  auto uh = resolve_user_home(user_home);
  if (!uh) return fail(uh.error());
  const fs::path path = harness_config_path(target, home.root(), *uh, appdata_dir);
  if (!util::path_exists_no_follow(path) && target != HarnessTarget::claude_code) return false;
  if (is_toml_target(target)) {
    auto prepared = prepare_toml_mcp_entry(path, nullptr, false);
    if (!prepared) return fail(prepared.error());
    if (!prepared->write) return false;
    if (auto s = commit_prepared_write(*prepared->write); !s) return fail(s.error());
    return true;
  }
  auto removed = prepare_json_mcp_removal(path);
  if (!removed) return fail(removed.error());
  // Claude Code's fail-closed hook goes with its entry: left alone it would block every call
  // of an agent that no longer has Zorv. Both files are checked before either is written.
  std::optional<PreparedWrite> hook;
  if (target == HarnessTarget::claude_code) {
    auto prepared = prepare_claude_pretool_hook_removal(*uh);
    if (!prepared) return fail(prepared.error());
    hook = std::move(*prepared);
  }
  if (!*removed && !hook) return false;
  if (*removed) {
    if (auto s = commit_prepared_write(**removed); !s) return fail(s.error());
  }
  if (hook) {
    if (auto s = commit_prepared_write(*hook); !s) return fail(s.error());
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
