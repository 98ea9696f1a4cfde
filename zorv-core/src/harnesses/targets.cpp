#include "harnesses/targets.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "platform/shared_library.hpp"
#include "util/json.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kDisplayNames = {
    "Vovoreroder", "Claude Code", "Claude Desktop", "Codex",
    "Cursor",      "Roo Code",    "Grok Build",     "Generic MCP"};

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The per-user configuration folder of the desktop: $XDG_CONFIG_HOME when it says something.
fs::path user_config_dir(const fs::path& user_home) {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && util::is_valid_utf8(xdg) && !util::trim_unicode_whitespace(xdg).empty()) {
    return fs::path(xdg);
  }
  return user_home / ".config";
}

}  // namespace

std::string_view harness_target_id(HarnessTarget target) {
  return kHarnessTargetIds[static_cast<std::size_t>(target)];
}

std::string_view harness_display_name(HarnessTarget target) {
  return kDisplayNames[static_cast<std::size_t>(target)];
}

Result<HarnessTarget> parse_harness_target(std::string_view id) {
  for (std::size_t i = 0; i < kHarnessTargetIds.size(); ++i) {
    if (kHarnessTargetIds[i] == id) return kAllHarnessTargets[i];
  }
  return fail(json::unknown_variant(id, kHarnessTargetIds));
}

bool is_toml_target(HarnessTarget target) {
  return target == HarnessTarget::codex || target == HarnessTarget::grok;
}

fs::path claude_desktop_config_path(const fs::path& user_home,
                                    const std::optional<fs::path>& config_dir) {
  const fs::path tail = fs::path("Claude") / "claude_desktop_config.json";
  if (config_dir) return *config_dir / tail;
  return user_config_dir(user_home) / tail;
}

fs::path roo_code_config_path(const fs::path& user_home) {
  // Roo Code is an editor extension: its global servers live in the extension's storage of
  // the editor's user settings, `.roo/mcp.json` being a project's file.
  return user_config_dir(user_home) / "Code" / "User" / "globalStorage" /
         "rooveterinaryinc.roo-cline" / "settings" / "mcp_settings.json";
}

fs::path harness_config_path(HarnessTarget target, const fs::path& home, const fs::path& user_home,
                             const std::optional<fs::path>& config_dir) {
  switch (target) {
    case HarnessTarget::vovoreroder:
      return user_home / ".gemini" / "config" / "mcp_config.json";
    case HarnessTarget::claude_code:
      return user_home / ".claude.json";
    case HarnessTarget::claude_desktop:
      return claude_desktop_config_path(user_home, config_dir);
    case HarnessTarget::codex:
      return user_home / ".codex" / "config.toml";
    case HarnessTarget::cursor:
      return user_home / ".cursor" / "mcp.json";
    case HarnessTarget::roo_code:
      return roo_code_config_path(user_home);
    case HarnessTarget::grok:
      return user_home / ".grok" / "config.toml";
    case HarnessTarget::generic_mcp:
      return home / "generic_mcp_config.json";
  }
  return home / "generic_mcp_config.json";
}

std::string display_path(const fs::path& path) {
  return util::to_valid_utf8(path.native());
}

std::string resolve_cli_binary() {
  const auto dir = platform::executable_dir();
  if (!dir) return std::string(kCliBinaryName);
  const fs::path beside = *dir / kCliBinaryName;
  if (regular_file_at(beside)) return display_path(beside);
  return std::string(kCliBinaryName);
}

Result<std::string> validate_binary_path(std::string_view text) {
  const std::string t(util::trim_unicode_whitespace(text));
  if (t.empty()) return fail(CoreError::config("Zorv binary path cannot be empty"));
  if (t.front() == '~') {
    return fail(CoreError::config(
        "Vovoreroder does not expand '~' in MCP binary paths; pass an absolute path"));
  }
  const fs::path p(t);
  if (p.is_absolute()) return display_path(canonical_or(p));
  if (something_at(p)) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return fail(CoreError::io(ec, p));
    return display_path(c);
  }
  // The program's own name, written bare: the `zorv` beside the running program, else the
  // running program itself, so that an entry never depends on the agent's search path.
  if (t == kCliBinaryName || t == "zorv.exe") {
    if (auto exe = running_executable(); exe && exe->has_parent_path()) {
      const fs::path beside = exe->parent_path() / kCliBinaryName;
      if (regular_file_at(beside)) return display_path(canonical_or(beside));
      return display_path(canonical_or(*exe));
    }
  }
  return fail(CoreError::config(fmt::format("Zorv binary path '{}' must be an absolute path", t)));
}

std::optional<std::string> check_command_path(std::string_view text) {
  const std::string t(util::trim_unicode_whitespace(text));
  if (t.empty()) return "Command path is empty";
  if (t.front() == '~') {
    return fmt::format(
        "Command path '{}' uses '~' which Vovoreroder/MCP hosts do not expand; use an absolute "
        "path",
        t);
  }
  if (t.front() != '/') return std::nullopt;
  if (!something_at(fs::path(t)))
    return fmt::format("Configured binary path does not exist: '{}'", t);
  return std::nullopt;
}

}  // namespace zorv::harnesses
