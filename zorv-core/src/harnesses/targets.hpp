#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

// The agent tools (harnesses) the service writes its MCP entry into, where each keeps its
// configuration, and which program an entry launches.
namespace zorv::harnesses {

enum class HarnessTarget : std::uint8_t {
  vovoreroder = 0,
  claude_code = 1,
  claude_desktop = 2,
  codex = 3,
  cursor = 4,
  roo_code = 5,
  grok = 6,
  generic_mcp = 7,
};

inline constexpr std::array<std::string_view, 8> kHarnessTargetIds = {
    "vovoreroder", "claude-code", "claude-desktop", "codex",
    "cursor",      "roo-code",    "grok",           "generic-mcp"};
inline constexpr std::array<HarnessTarget, 8> kAllHarnessTargets = {
    HarnessTarget::vovoreroder, HarnessTarget::claude_code, HarnessTarget::claude_desktop,
    HarnessTarget::codex,       HarnessTarget::cursor,      HarnessTarget::roo_code,
    HarnessTarget::grok,        HarnessTarget::generic_mcp};

// The service's own entry in every server table.
inline constexpr std::string_view kEntryName = "zorv";
// The command-line program that stdio entries launch.
inline constexpr std::string_view kCliBinaryName = "zorv";

std::string_view harness_target_id(HarnessTarget target);
std::string_view harness_display_name(HarnessTarget target);
// Exactly one of the eight ids; otherwise the JSON reader's unknown-variant error.
Result<HarnessTarget> parse_harness_target(std::string_view id);
bool is_toml_target(HarnessTarget target);

std::filesystem::path claude_desktop_config_path(
    const std::filesystem::path& user_home, const std::optional<std::filesystem::path>& config_dir);
// Roo Code's global file, in the editor's extension storage.
std::filesystem::path roo_code_config_path(const std::filesystem::path& user_home);
// The target's global file. `home` serves only the generic target, `config_dir` only Claude
// Desktop.
std::filesystem::path harness_config_path(HarnessTarget target, const std::filesystem::path& home,
                                          const std::filesystem::path& user_home,
                                          const std::optional<std::filesystem::path>& config_dir);

// `zorv` beside the running program when it is there, else the bare name.
std::string resolve_cli_binary();
// The path an entry names for a requested program path (see the .cpp for the rules).
Result<std::string> validate_binary_path(std::string_view text);
// Nothing when a configured command is usable, else the issue sentence.
std::optional<std::string> check_command_path(std::string_view text);
// A path as written into a configuration file or shown.
std::string display_path(const std::filesystem::path& path);

}  // namespace zorv::harnesses
