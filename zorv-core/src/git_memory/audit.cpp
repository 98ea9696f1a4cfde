/*
 * Measures how tidy a git repository is and, on request, tidies it. An inspection fills a report
 * with the missing rules, the sizes and whether git and a remote are there; the tidy then works
 * from that same report, appending what it lists and running git's housekeeping, so the inspection
 * must come first. The rule lists are function-local statics that live until the program ends,
 * which lets the rule sets refer to them instead of copying.
 */
#include "git_memory/audit.hpp"

#include <system_error>

#include "git_memory/git_runner.hpp"
#include "git_memory/managed_rules.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::git_memory {

namespace fs = std::filesystem;

const std::vector<std::string>& media_lfs_rules() {
  static const std::vector<std::string> rules = {
      "*.png filter=lfs diff=lfs merge=lfs -text", "*.webp filter=lfs diff=lfs merge=lfs -text",
      "*.jpg filter=lfs diff=lfs merge=lfs -text", "*.pdf filter=lfs diff=lfs merge=lfs -text"};
  return rules;
}

void inspect_repo_tidiness(const fs::path& root, const ManagedRules& rules,
                           RepoTidyReport& report) {
  // Fills the lists that `tidy_repo` later appends from; a file is valid exactly when its list
  // comes back empty.
  report.missing_gitignore_rules = missing_managed_rules(root / ".gitignore", rules.ignore);
  report.missing_lfs_rules = missing_managed_rules(root / ".gitattributes", rules.lfs);
  report.gitignore_valid = report.missing_gitignore_rules.empty();
  report.gitattributes_valid = report.missing_lfs_rules.empty();
  report.git_dir_bytes = dir_size_bytes(root / ".git");
  // This folder lies inside `.git`, so its bytes are already part of `git_dir_bytes`: the two
  // sizes must not be added up.
  report.lfs_dir_bytes = dir_size_bytes(root / ".git" / "lfs");
}

Status tidy_repo(const fs::path& root, const ManagedRules& rules, RepoTidyReport& report) {
  // The ignore file is written first, so when the second append fails its new rules stay on disk,
  // while the report still lists them as missing and `applied` stays false.
  if (auto w = append_managed_rules(root / ".gitignore", report.missing_gitignore_rules,
                                    rules.ignore_header);
      !w) {
    return w;
  }
  if (auto w =
          append_managed_rules(root / ".gitattributes", report.missing_lfs_rules, rules.lfs_header);
      !w) {
    return w;
  }
  // Both files now hold their rules, so the report is updated without reading them again.
  report.missing_gitignore_rules.clear();
  report.missing_lfs_rules.clear();
  report.gitignore_valid = report.gitattributes_valid = report.applied = true;
  if (report.git_initialized) {
    if (report.remote_configured) {
      // Pruning remote refs asks the remote itself, hence the longer network limit; the two steps
      // below keep the local default.
      report.pruned_remote_refs =
          git_succeeded(run_git(root, {"remote", "prune", "origin"}, kGitNetworkTimeout));
    }
    report.pruned_lfs = git_succeeded(run_git(root, {"lfs", "prune"}));
    // Default prune expiry: objects younger than two weeks may belong to a writer that is
    // creating them right now.
    report.gc_ran = git_succeeded(run_git(root, {"gc"}));
    // Measured again only after the prunes and gc, so that the report shows the sizes they leave
    // behind.
    report.git_dir_bytes = dir_size_bytes(root / ".git");
    report.lfs_dir_bytes = dir_size_bytes(root / ".git" / "lfs");
  }
  return {};
}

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
  // Extends a copy, so the shared media list keeps its four rules while this one holds five.
  static const std::vector<std::string> rules = [] {
    std::vector<std::string> r = media_lfs_rules();
    r.emplace_back("*.zorv-bundle filter=lfs diff=lfs merge=lfs -text");
    return r;
  }();
  return rules;
}

namespace {

ManagedRules memory_rules() {
  return {kMemoryIgnoreHeader, memory_managed_ignore_rules(), kMemoryLfsHeader,
          memory_managed_lfs_rules()};
}

}  // namespace

GitMemoryAuditReport inspect_git_memory(const core::HomeLayout& home) {
  const fs::path& root = home.root();
  GitMemoryAuditReport r;
  std::error_code ec;
  r.git_initialized = fs::is_directory(root / ".git", ec);
  if (r.git_initialized) {
    auto remotes = run_git(root, {"remote"});
    // `git remote` prints one name per line, so any text left after trimming means at least one
    // remote. The success check comes first because a run that never started has no output to
    // read.
    r.remote_configured = git_succeeded(remotes) && !trimmed_stdout(*remotes).empty();
  }
  inspect_repo_tidiness(root, memory_rules(), r);
  r.zorv_root = util::to_valid_utf8(root.string());
  for (const char* folder : {"01_MEMORY", "02_DOMAINS", "skills"}) {
    // Counts what is on disk without asking git; a folder that does not exist adds 0.
    r.tracked_memory_files += count_files(root / folder);
  }
  r.note = std::string(kMemoryAuditNote);
  return r;
}

Result<GitMemoryAuditReport> audit_or_optimize_git_memory(const core::HomeLayout& home,
                                                          bool apply) {
  // Runs for both modes: it is the whole answer without `apply`, and the tidy's input with it.
  GitMemoryAuditReport r = inspect_git_memory(home);
  if (!apply) return r;
  if (auto tidied = tidy_repo(home.root(), memory_rules(), r); !tidied) {
    return fail(tidied.error());
  }
  return r;
}

}  // namespace zorv::git_memory
