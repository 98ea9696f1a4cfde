#include "harnesses/companion.hpp"

#include <fmt/format.h>

#include <system_error>

#include "harnesses/companion_texts.hpp"
#include "harnesses/config_files.hpp"
#include "harnesses/targets.hpp"
#include "platform/confined_file.hpp"
#include "platform/file_status.hpp"
#include "platform/home_dir.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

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

namespace {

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

fs::path absolute_or_plain(const fs::path& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return ec ? p : a;
}

fs::path canonical_or_plain(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Whether a PreToolUse group runs a Zorv hook, for this home or any other: an agent serves one
// home at a time, so a hook left for another home would block every call it makes.
bool is_zorv_hook_group(const Json& group) {
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& h : *hooks) {
    if (!h.is_object()) continue;
    const auto command = h.find("command");
    if (command == h.end() || !command->is_string()) continue;
    const auto& text = command->get_ref<const std::string&>();
    if (text.find("/hooks/claude_pretool.sh\"") != std::string::npos ||
        text.find("/hooks/claude_pretool.ps1\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The way a user names the program in a fix: its path when the hook knows one.
std::string program_text(std::string_view command) {
  return command.empty() ? std::string(kCliBinaryName) : std::string(command);
}

}  // namespace

fs::path claude_hook_script_path(const fs::path& home) {
  return home / "hooks" / "claude_pretool.sh";
}

std::string claude_hook_script(std::string_view command, const fs::path& home) {
  const std::string home_text = display_path(home);
  std::string s = "# Zorv fail-closed PreToolUse hook (zero .bat)\n";
  s += "set -u\n";
  // A program that is gone still blocks the call, but with what to do rather than the shell's
  // "not found".
  s += "if ! command -v " + sh_single_quoted(command) + " >/dev/null 2>&1; then\n";
  s += "  printf '%s\\n' " +
       sh_single_quoted(fmt::format(
           "zorv: the program {} that this Claude Code hook runs is gone, so Claude Code's "
           "tools stay blocked. Fix: wire Claude Code again with the program where it is now "
           "(`zorv --home {} wire-harnesses --target claude-code`), or remove Zorv from "
           "Claude Code (`zorv unwire-harnesses --target claude-code`).",
           command, sh_single_quoted(home_text))) +
       " >&2\n";
  s += "  exit 2\nfi\n";
  // Only what concerns this home blocks the agent; the check says what to do on stderr, which
  // the agent shows.
  s += sh_single_quoted(command) + " --home " + sh_single_quoted(home_text) +
       " doctor --pre-tool >/dev/null\n";
  s += "if [ $? -ne 0 ]; then exit 2; fi\n";
  return s;
}

std::string claude_hook_command(const fs::path& script, std::string_view command) {
  // The script lives in the home: when the home is gone the command still fails closed, with
  // its own words instead of the shell's "cannot open".
  const std::string program = sh_single_quoted(program_text(command));
  const std::string home_text = display_path(script.parent_path().parent_path());
  const std::string home_arg = sh_single_quoted(home_text);
  const std::string message = fmt::format(
      "zorv: the Zorv home {} is gone ({} cannot be read), so Claude Code's tools stay blocked. "
      "Fix: make the home again and wire Claude Code to it (`{} --home {} init && {} --home {} "
      "wire-harnesses --target claude-code`), or remove Zorv from Claude Code (`{} "
      "unwire-harnesses --target claude-code`).",
      home_text, display_path(script), program, home_arg, program, home_arg, program);
  const std::string quoted_script = sh_double_quoted(display_path(script));
  return "[ -r " + quoted_script + " ] || { printf '%s\\n' " + sh_single_quoted(message) +
         " >&2; exit 2; }; sh " + quoted_script;
}

Result<PreparedHook> prepare_claude_pretool_hook(const fs::path& home, const fs::path& user_home,
                                                 std::string_view command) {
  PreparedHook hook;
  hook.home = absolute_or_plain(home);
  hook.script_path = claude_hook_script_path(home);
  hook.script = claude_hook_script(command, home);
  const fs::path settings_path = user_home / ".claude" / "settings.json";
  const bool existed = util::path_exists_no_follow(settings_path);
  auto loaded = load_agent_json(settings_path);
  if (!loaded) return fail(loaded.error());
  Json doc = std::move(*loaded);
  const auto shape_error = [&](std::string_view what) {
    return CoreError::config(fmt::format("Expected {} in '{}'", what, display_path(settings_path)));
  };
  if (!doc.is_object()) return fail(shape_error("JSON object"));
  if (!doc.contains("hooks")) doc["hooks"] = Json::object();
  Json& hooks = doc["hooks"];
  if (!hooks.is_object()) return fail(shape_error("'hooks' object"));
  if (!hooks.contains("PreToolUse")) hooks["PreToolUse"] = Json::array();
  Json& pre = hooks["PreToolUse"];
  if (!pre.is_array()) return fail(shape_error("'hooks.PreToolUse' array"));
  const std::string hook_command = claude_hook_command(hook.script_path, command);
  Json group{{"hooks", Json::array({Json{{"command", hook_command}, {"type", "command"}}})},
             {"matcher", "Edit|Write|Bash"}};
  // Only Zorv's group is replaced (another home's too), and only once: the user's other
  // PreToolUse hooks stay.
  Json kept = Json::array();
  bool placed = false;
  for (auto& g : pre) {
    if (is_zorv_hook_group(g)) {
      if (placed) continue;
      kept.push_back(group);
      placed = true;
    } else {
      kept.push_back(std::move(g));
    }
  }
  if (!placed) kept.push_back(std::move(group));
  pre = std::move(kept);
  hook.settings = PreparedWrite{.path = settings_path, .text = write_json_document(doc)};
  if (existed) hook.settings.backup = settings_path.parent_path() / "settings.json.bak";
  return hook;
}

Result<std::optional<PreparedWrite>> prepare_claude_pretool_hook_removal(
    const fs::path& user_home) {
  const fs::path settings_path = user_home / ".claude" / "settings.json";
  auto text = read_agent_file(settings_path);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<PreparedWrite>();
  auto loaded = load_agent_json(settings_path);
  if (!loaded) return fail(loaded.error());
  Json doc = std::move(*loaded);
  if (!doc.is_object()) return std::optional<PreparedWrite>();
  const auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return std::optional<PreparedWrite>();
  const auto pre = hooks->find("PreToolUse");
  if (pre == hooks->end() || !pre->is_array()) return std::optional<PreparedWrite>();
  Json kept = Json::array();
  for (auto& g : *pre) {
    if (!is_zorv_hook_group(g)) kept.push_back(std::move(g));
  }
  if (kept.size() == pre->size()) return std::optional<PreparedWrite>();
  // What the wiring added goes with it: an event list or a hooks object left empty.
  if (kept.empty()) {
    hooks->erase("PreToolUse");
    if (hooks->empty()) doc.erase("hooks");
  } else {
    *pre = std::move(kept);
  }
  PreparedWrite w{.path = settings_path, .text = write_json_document(doc)};
  w.backup = settings_path.parent_path() / "settings.json.bak";
  return std::optional(std::move(w));
}

Status commit_claude_pretool_hook(const PreparedHook& hook) {
  if (auto made = util::create_dirs(hook.home); !made) return made;
  // In the home, so the owner's only like everything there (`sh` runs it: no exec bit needed).
  if (auto written = platform::write_file_confined_path(
          hook.home, fs::path("hooks") / hook.script_path.filename(), hook.script,
          util::kSecretFileMode);
      !written) {
    return written;
  }
  return commit_prepared_write(hook.settings);
}

Result<fs::path> install_claude_pretool_hook(const fs::path& home, const fs::path& user_home,
                                             std::string_view command, bool dry_run) {
  auto hook = prepare_claude_pretool_hook(home, user_home, command);
  if (!hook) return fail(hook.error());
  if (dry_run) return hook->script_path;
  if (auto s = commit_claude_pretool_hook(*hook); !s) return fail(s.error());
  return hook->script_path;
}

Result<fs::path> write_zorv_skill_file(const fs::path& user_home, bool dry_run) {
  const fs::path relative = fs::path("config") / "skills" / kEntryName / "SKILL.md";
  const fs::path path = user_home / ".gemini" / relative;
  if (dry_run) return path;
  const fs::path root = absolute_or_plain(user_home / ".gemini");
  if (auto made = util::create_dirs(root); !made) return fail(made.error());
  if (auto written = platform::write_file_confined_path(root, relative, kPlaybookSkill); !written) {
    return fail(written.error());
  }
  // The user's own skills repository keeps a copy too, but only for the user's own home.
  const auto own = platform::user_home_dir();
  if (own && canonical_or_plain(*own) == canonical_or_plain(user_home)) {
    if (auto repo = skills_engine::skills_repo_path()) {
      auto mirrored = platform::write_file_confined_path(
          absolute_or_plain(*repo / "skills"), fs::path(kEntryName) / "SKILL.md", kPlaybookSkill);
      // A copy that cannot be written is no failure of the wiring, but a refused link is: it
      // was planted to turn this write onto another file.
      if (!mirrored && mirrored.error().kind() == CoreError::Kind::Config) {
        return fail(mirrored.error());
      }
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
  const fs::path root = absolute_or_plain(user_home / ".gemini");
  if (auto made = util::create_dirs(root); !made) return fail(made.error());
  if (platform::is_symlink_no_follow(path)) {
    return fail(CoreError::config(fmt::format(
        "Refusing to write through the link or non-regular file '{}'", display_path(path))));
  }
  std::string existing;
  auto text = read_agent_file(path);
  if (!text) return fail(text.error());
  if (*text) {
    if (!util::is_valid_utf8(**text)) {
      return fail(CoreError::io("stream did not contain valid UTF-8: " + display_path(path)));
    }
    existing = std::move(**text);
  }
  if (auto written =
          platform::write_file_confined_path(root, "GEMINI.md", merge_auto_invoke_block(existing));
      !written) {
    return fail(written.error());
  }
  return path;
}

Status copy_skills_to_agents_folder(const fs::path& home, const fs::path& user_home, bool dry_run) {
  const fs::path source = home / "skills";
  if (!path_exists(source)) return {};
  const fs::path root = absolute_or_plain(user_home / ".agents");
  if (!dry_run) {
    if (auto made = util::create_dirs(root / "skills"); !made) return fail(made.error());
  }
  const fs::path source_root = canonical_or_plain(source);
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(CoreError::io(ec, source));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Only real folders of the home's own skills: a link there may lead anywhere.
    if (!fs::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;
    const fs::path skill = it->path() / "SKILL.md";
    if (!fs::is_regular_file(fs::symlink_status(skill, entry_ec))) continue;
    if (dry_run) continue;
    auto text = platform::read_regular_file_no_follow(
        skill, kMaxAgentFileBytes,
        [&](const fs::path& real) { return real.parent_path().parent_path() == source_root; },
        "outside the skills folder");
    if (!text) return fail(CoreError::io(fmt::format("{}: {}", display_path(skill), text.error())));
    const fs::path relative = fs::path("skills") / it->path().filename() / "SKILL.md";
    if (auto written = platform::write_file_confined_path(root, relative, *text); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace zorv::harnesses
