#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "error/core_error.hpp"

namespace zorv::core {

// The agents every home prepares a memory folder and a store for, in their fixed order: the
// built-in agent first, then the agents the program wires by name.
inline constexpr std::string_view kPreparedAgentIds[] = {kBuiltInAgentId, "claude-code",
                                                         "claude-desktop", "codex", "grok"};

// The file a home file's cross-process lock is taken on: `.<name>.zorv-lock` in the same folder.
// The hidden name of its own lets the memory push and bundles leave lock files out without
// touching a user's own `*.lock` files (a `Cargo.lock` in a skill).
inline constexpr std::string_view kHomeFileLockSuffix = ".zorv-lock";
inline std::filesystem::path home_file_lock_path(const std::filesystem::path& file) {
  std::filesystem::path name = ".";
  name += file.filename();
  name += kHomeFileLockSuffix;
  return file.parent_path() / name;
}
// Whether a file name (a last path segment) is such a lock file.
inline bool is_home_file_lock_name(std::string_view name) {
  return name.starts_with('.') && name.ends_with(kHomeFileLockSuffix);
}

// The resolved home directory and the well-known paths under it. Accessors only join paths;
// none of them touches the file system.
class HomeLayout {
 public:
  explicit HomeLayout(std::filesystem::path root) : root_(std::move(root)) {}

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

  [[nodiscard]] std::filesystem::path core_dir() const { return root_ / "00_CORE"; }
  [[nodiscard]] std::filesystem::path memory_dir() const { return root_ / "01_MEMORY"; }
  [[nodiscard]] std::filesystem::path domains_dir() const { return root_ / "02_DOMAINS"; }
  [[nodiscard]] std::filesystem::path models_dir() const { return root_ / "models"; }
  [[nodiscard]] std::filesystem::path skills_dir() const { return root_ / "skills"; }
  [[nodiscard]] std::filesystem::path recipes_dir() const { return root_ / "recipes"; }
  [[nodiscard]] std::filesystem::path workflows_dir() const { return root_ / "workflows"; }
  [[nodiscard]] std::filesystem::path certs_dir() const { return root_ / "certs"; }
  [[nodiscard]] std::filesystem::path shared_db_path() const { return root_ / "shared.db"; }
  [[nodiscard]] std::filesystem::path mcp_log_path() const { return root_ / "mcp_logs.jsonl"; }
  [[nodiscard]] std::filesystem::path home_telemetry_path() const {
    return root_ / "telemetry.jsonl";
  }
  [[nodiscard]] std::filesystem::path auth_token_path() const { return root_ / "auth_token"; }
  // The secret the MCP server seals the states it hands its clients with; machine-local, as
  // every `.key` file of the home.
  [[nodiscard]] std::filesystem::path request_state_key_path() const {
    return root_ / "request_state.key";
  }
  [[nodiscard]] std::filesystem::path truth_config_path() const {
    return root_ / "truth_config.json";
  }
  [[nodiscard]] std::filesystem::path manifest_pins_path() const {
    return root_ / "manifest_pins.json";
  }
  [[nodiscard]] std::filesystem::path network_config_path() const { return root_ / "network.json"; }
  [[nodiscard]] std::filesystem::path mcp_servers_path() const {
    return root_ / "mcp_servers.json";
  }
  [[nodiscard]] std::filesystem::path agents_md_path() const { return root_ / "AGENTS.md"; }

  // These check the id with validate_agent_id first.
  [[nodiscard]] Result<std::filesystem::path> agent_db_path(std::string_view agent_id) const;
  [[nodiscard]] Result<std::filesystem::path> agent_mcp_inventory_path(
      std::string_view agent_id) const;
  [[nodiscard]] Result<std::filesystem::path> agent_skills_inventory_path(
      std::string_view agent_id) const;

 private:
  std::filesystem::path root_;
};

// `given` as an absolute path: a leading `~` or `~/` is the user's home, a relative path is taken
// against the current folder, `.` steps are dropped. Config for `~name` (another user's folder)
// and for a relative path when the current folder cannot be read.
Result<std::filesystem::path> absolute_home_path(const std::filesystem::path& given);
// Explicit path, else ZORV_HOME (when set, valid and not blank; used untrimmed), else
// <user home>/.zorv, made absolute (absolute_home_path); Config("Could not determine user home
// directory") when none is known.
Result<HomeLayout> resolve_home_dir(
    const std::optional<std::filesystem::path>& explicit_path = std::nullopt);
// Creates the home directory, and its missing parents, owner-only (0700) when it is new; an
// existing one keeps its mode, with one warning per process when others can reach into it.
Status create_home_dir(const std::filesystem::path& root);
// Creates the folder tree and the seed files; never overwrites anything that exists.
Status init_home_layout(const HomeLayout& layout);
// Writes `contents` only when nothing exists at `path`.
Status write_if_missing(const std::filesystem::path& path, std::string_view contents);

}  // namespace zorv::core
