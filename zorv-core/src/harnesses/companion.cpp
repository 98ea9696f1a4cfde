#include "harnesses/companion.hpp"

#include <system_error>

#include "harnesses/companion_texts.hpp"
#include "harnesses/config_files.hpp"
#include "harnesses/targets.hpp"
#include "platform/home_dir.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

namespace {

// A text inside single quotes for sh: every quote closes, is escaped and reopens.
std::string sh_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

// A text inside double quotes for sh.
std::string sh_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path canonical_or_plain(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Whether a PreToolUse group runs our script.
bool names_script(const Json& group, const std::string& command) {
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& h : *hooks) {
    if (h.is_object() && h.contains("command") && (*h.find("command")) == command) return true;
  }
  return false;
}

}  // namespace

fs::path claude_hook_script_path(const fs::path& home) {
  return home / "hooks" / "claude_pretool.sh";
}

std::string claude_hook_script(std::string_view command, const fs::path& home) {
  std::string s = "# Zorv fail-closed PreToolUse hook (zero .bat)\n";
  s += "set -u\n";
  s += sh_single_quoted(command) + " --home " + sh_single_quoted(display_path(home)) +
       " doctor --json >/dev/null\n";
  s += "if [ $? -ne 0 ]; then exit 2; fi\n";
  return s;
}

std::string claude_hook_command(const fs::path& script) {
  return "sh " + sh_double_quoted(display_path(script));
}

Result<fs::path> install_claude_pretool_hook(const fs::path& home, const fs::path& user_home,
                                             std::string_view command, bool dry_run) {
  const fs::path script = claude_hook_script_path(home);
  const std::string text = claude_hook_script(command, home);
  const fs::path settings_path = user_home / ".claude" / "settings.json";
  Json doc = Json::object();
  std::error_code ec;
  if (fs::exists(settings_path, ec)) {
    auto raw = util::read_file(settings_path);
    if (!raw) return fail(raw.error());
    if (!util::trim_unicode_whitespace(*raw).empty()) {
      auto parsed = json::parse_sorted(*raw, json::DuplicateKeys::LastWins);
      if (!parsed) return fail(parsed.error());
      doc = std::move(*parsed);
    }
  }
  const std::string hook_command = claude_hook_command(script);
  if (doc.is_object()) {
    if (!doc.contains("hooks")) doc["hooks"] = Json::object();
    Json& hooks = doc["hooks"];
    if (hooks.is_object()) {
      Json group{{"hooks", Json::array({Json{{"command", hook_command}, {"type", "command"}}})},
                 {"matcher", "Edit|Write|Bash"}};
      // Only our own group is replaced: the user's other PreToolUse hooks stay.
      Json& pre = hooks["PreToolUse"];
      if (!pre.is_array()) pre = Json::array();
      bool replaced = false;
      for (auto& g : pre) {
        if (!replaced && names_script(g, hook_command)) {
          g = group;
          replaced = true;
        }
      }
      if (replaced) {
        Json kept = Json::array();
        bool first = true;
        for (auto& g : pre) {
          if (names_script(g, hook_command)) {
            if (!first) continue;
            first = false;
          }
          kept.push_back(std::move(g));
        }
        pre = std::move(kept);
      } else {
        pre.push_back(std::move(group));
      }
    }
  }
  if (dry_run) return script;
  if (auto made = util::create_dirs(script.parent_path()); !made) return fail(made.error());
  if (auto written = util::write_file_atomic(script, text); !written) {
    return fail(written.error());
  }
  if (auto made = util::create_dirs(settings_path.parent_path()); !made) {
    return fail(made.error());
  }
  if (auto written = replace_config_file(settings_path, write_json_document(doc), false);
      !written) {
    return fail(written.error());
  }
  return script;
}

Result<fs::path> write_zorv_skill_file(const fs::path& user_home, bool dry_run) {
  const fs::path path = user_home / ".gemini" / "config" / "skills" / kEntryName / "SKILL.md";
  if (dry_run) return path;
  if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
  if (auto written = util::write_file_atomic(path, kPlaybookSkill); !written) {
    return fail(written.error());
  }
  // The user's own skills repository keeps a copy too, but only for the user's own home.
  const auto own = platform::user_home_dir();
  if (own && canonical_or_plain(*own) == canonical_or_plain(user_home)) {
    if (auto repo = skills_engine::skills_repo_path()) {
      const fs::path dir = *repo / "skills" / kEntryName;
      if (auto made = util::create_dirs(dir); !made) return fail(made.error());
      (void)util::write_file_in_place(dir / "SKILL.md", kPlaybookSkill);
    }
  }
  return path;
}

std::string merge_auto_invoke_block(std::string_view existing) {
  const auto start = existing.find(kAutoInvokeStart);
  const auto end = existing.find(kAutoInvokeEnd);
  if (start != std::string_view::npos && end != std::string_view::npos && end >= start) {
    return std::string(existing.substr(0, start)) + std::string(kAutoInvokeBlock) +
           std::string(existing.substr(end + kAutoInvokeEnd.size()));
  }
  const auto trimmed = util::trim_unicode_whitespace_end(existing);
  if (!util::trim_unicode_whitespace(existing).empty()) {
    return std::string(trimmed) + "\n\n" + std::string(kAutoInvokeBlock) + "\n";
  }
  return std::string(kAutoInvokeBlock) + "\n";
}

Result<fs::path> write_gemini_auto_invoke_block(const fs::path& user_home, bool dry_run) {
  const fs::path path = user_home / ".gemini" / "GEMINI.md";
  if (dry_run) return path;
  if (auto made = util::create_dirs(path.parent_path()); !made) return fail(made.error());
  std::string existing;
  if (path_exists(path)) {
    auto text = read_text_file(path);
    if (!text) {
      return fail(CoreError::io(text.error() + ": " + display_path(path)));
    }
    existing = std::move(*text);
  }
  if (auto written = util::write_file_atomic(path, merge_auto_invoke_block(existing)); !written) {
    return fail(written.error());
  }
  return path;
}

Status copy_skills_to_agents_folder(const fs::path& home, const fs::path& user_home, bool dry_run) {
  const fs::path source = home / "skills";
  if (!path_exists(source)) return {};
  const fs::path dest = user_home / ".agents" / "skills";
  if (!dry_run) {
    if (auto made = util::create_dirs(dest); !made) return fail(made.error());
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(CoreError::io(ec, source));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const fs::path skill = it->path() / "SKILL.md";
    if (!fs::is_regular_file(skill, entry_ec)) continue;
    if (dry_run) continue;
    const fs::path target = dest / it->path().filename();
    if (auto made = util::create_dirs(target); !made) return fail(made.error());
    fs::copy_file(skill, target / "SKILL.md", fs::copy_options::overwrite_existing, entry_ec);
    if (entry_ec) return fail(CoreError::io(entry_ec, target / "SKILL.md"));
  }
  return {};
}

}  // namespace zorv::harnesses
