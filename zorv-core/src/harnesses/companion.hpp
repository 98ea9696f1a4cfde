#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "harnesses/config_files.hpp"
#include "harnesses/targets.hpp"

// The files the wiring leaves on the agent side besides its entry. Each is written inside its
// own root folder (the home, or the agent's folder under the user home) through the confined
// writer: a link on the way or at the file is refused with an error naming it.
namespace zorv::harnesses {

// A text inside single quotes for sh: every quote closes, is escaped and reopens.
std::string sh_single_quoted(std::string_view text);

// `<home>/hooks/claude_pretool.sh`, run by `sh` before Claude Code's edits, writes and shell
// calls: it fails the call (exit 2) unless `<command> --home <home> doctor --pre-tool` passes
// (this home and Claude Code's entry for it).
std::filesystem::path claude_hook_script_path(const std::filesystem::path& home);
std::string claude_hook_script(std::string_view command, const std::filesystem::path& home);
// The hook command registered in Claude Code's settings: it runs the script, and when the
// script (the home) is gone it still fails the call, naming the commands that make the home
// again or remove the wiring with `command` (the program the script runs).
std::string claude_hook_command(const std::filesystem::path& script,
                                std::string_view command = kCliBinaryName);

// The hook made ready: the script and the merged settings file, both checked, nothing written.
struct PreparedHook {
  std::filesystem::path home;
  std::filesystem::path script_path;
  std::string script;
  PreparedWrite settings;
};
// Reads `<user home>/.claude/settings.json` and registers the hook in it; a file that is not
// a JSON object, or whose `hooks` is not an object or `hooks.PreToolUse` not an array, is a
// Config error naming it.
Result<PreparedHook> prepare_claude_pretool_hook(const std::filesystem::path& home,
                                                 const std::filesystem::path& user_home,
                                                 std::string_view command);
// Every Zorv PreToolUse group (whichever home it was written for) taken out of
// `<user home>/.claude/settings.json`; nothing when the file holds none.
Result<std::optional<PreparedWrite>> prepare_claude_pretool_hook_removal(
    const std::filesystem::path& user_home);
// Writes the script (inside the home, no link followed) and the settings file (its old text
// kept in settings.json.bak).
Status commit_claude_pretool_hook(const PreparedHook& hook);
Result<std::filesystem::path> install_claude_pretool_hook(const std::filesystem::path& home,
                                                          const std::filesystem::path& user_home,
                                                          std::string_view command, bool dry_run);
Result<std::filesystem::path> write_zorv_skill_file(const std::filesystem::path& user_home,
                                                    bool dry_run);
Result<std::filesystem::path> write_gemini_auto_invoke_block(const std::filesystem::path& user_home,
                                                             bool dry_run);
// The merge of the block into an existing rules text.
std::string merge_auto_invoke_block(std::string_view existing);
Status copy_skills_to_agents_folder(const std::filesystem::path& home,
                                    const std::filesystem::path& user_home, bool dry_run);

}  // namespace zorv::harnesses
