#include "git_memory/audit.hpp"

#include <system_error>

#include "git_memory/git_runner.hpp"
#include "git_memory/managed_rules.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::git_memory {

namespace fs = std::filesystem;

const std::vector<std::string>& memory_managed_ignore_rules() {
  static const std::vector<std::string> rules = {
      "*.db", "*.db-wal", "*.db-shm", "*.sqlite*", "models/", "certs/", "*.key", "*.pem",
      "auth_token", "telemetry.jsonl", "mcp_logs.jsonl", "ui-bridge.json", "learning_state.json",
      ".snapshots/",
      // Anchored to the home: only the machine's own project catalog stays out, while a
      // `projects/` folder inside the domains keeps syncing.
      "/projects/", "*.tmp"};
  return rules;
}

const std::vector<std::string>& memory_managed_lfs_rules() {
  static const std::vector<std::string> rules = {
      "*.png filter=lfs diff=lfs merge=lfs -text", "*.webp filter=lfs diff=lfs merge=lfs -text",
      "*.jpg filter=lfs diff=lfs merge=lfs -text", "*.pdf filter=lfs diff=lfs merge=lfs -text",
      "*.zorv-bundle filter=lfs diff=lfs merge=lfs -text"};
  return rules;
}

GitMemoryAuditReport inspect_git_memory(const core::HomeLayout& home) {
  const fs::path& root = home.root();
  GitMemoryAuditReport r;
  r.missing_gitignore_rules =
      missing_managed_rules(root / ".gitignore", memory_managed_ignore_rules());
  r.missing_lfs_rules = missing_managed_rules(root / ".gitattributes", memory_managed_lfs_rules());
  std::error_code ec;
  r.git_initialized = fs::is_directory(root / ".git", ec);
  if (r.git_initialized) {
    auto remotes = run_git(root, {"remote"});
    r.remote_configured = git_succeeded(remotes) && !trimmed_stdout(*remotes).empty();
  }
  r.zorv_root = util::to_valid_utf8(root.string());
  for (const char* folder : {"01_MEMORY", "02_DOMAINS", "skills"}) {
    r.tracked_memory_files += count_files(root / folder);
  }
  r.git_dir_bytes = dir_size_bytes(root / ".git");
  r.lfs_dir_bytes = dir_size_bytes(root / ".git" / "lfs");
  r.gitignore_valid = r.missing_gitignore_rules.empty();
  r.gitattributes_valid = r.missing_lfs_rules.empty();
  r.note = std::string(kMemoryAuditNote);
  return r;
}

Result<GitMemoryAuditReport> audit_or_optimize_git_memory(const core::HomeLayout& home,
                                                          bool apply) {
  GitMemoryAuditReport r = inspect_git_memory(home);
  if (!apply) return r;
  const fs::path& root = home.root();
  if (auto w =
          append_managed_rules(root / ".gitignore", r.missing_gitignore_rules, kMemoryIgnoreHeader);
      !w) {
    return fail(w.error());
  }
  if (auto w = append_managed_rules(root / ".gitattributes", r.missing_lfs_rules, kMemoryLfsHeader);
      !w) {
    return fail(w.error());
  }
  r.missing_gitignore_rules.clear();
  r.missing_lfs_rules.clear();
  r.gitignore_valid = r.gitattributes_valid = r.applied = true;
  if (r.git_initialized) {
    if (r.remote_configured) {
      r.pruned_remote_refs =
          git_succeeded(run_git(root, {"remote", "prune", "origin"}, kGitNetworkTimeout));
    }
    r.pruned_lfs = git_succeeded(run_git(root, {"lfs", "prune"}));
    // Default prune expiry: objects younger than two weeks may belong to a writer that is
    // creating them right now.
    r.gc_ran = git_succeeded(run_git(root, {"gc"}));
    r.git_dir_bytes = dir_size_bytes(root / ".git");
    r.lfs_dir_bytes = dir_size_bytes(root / ".git" / "lfs");
  }
  return r;
}

}  // namespace zorv::git_memory
