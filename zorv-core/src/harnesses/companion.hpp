#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

// The files the wiring leaves on the agent side besides its entry.
namespace zorv::harnesses {

// `<home>/hooks/claude_pretool.sh`, run by `sh` before Claude Code's edits, writes and shell
// calls: it fails the call (exit 2) unless `<command> --home <home> doctor --json` passes.
std::filesystem::path claude_hook_script_path(const std::filesystem::path& home);
std::string claude_hook_script(std::string_view command, const std::filesystem::path& home);
// The hook command registered in Claude Code's settings.
std::string claude_hook_command(const std::filesystem::path& script);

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
