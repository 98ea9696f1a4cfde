#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::git_memory {

// What a tidy keeps in a repository: its managed ignore and large-file rules, and the header
// each rules file gets when it had no text yet.
struct ManagedRules {
  std::string_view ignore_header;
  const std::vector<std::string>& ignore;
  std::string_view lfs_header;
  const std::vector<std::string>& lfs;
};

// The large-file rules of the media every managed repository keeps out of its history: images
// and PDFs.
const std::vector<std::string>& media_lfs_rules();

// A repository's hygiene: which managed rules it lacks, the sizes of git's folders, and which
// housekeeping steps ran. Each repository's report extends it with what it shows of its own.
struct RepoTidyReport {
  bool git_initialized = false;
  bool remote_configured = false;
  bool gitignore_valid = false;
  bool gitattributes_valid = false;
  std::vector<std::string> missing_gitignore_rules;
  std::vector<std::string> missing_lfs_rules;
  std::uint64_t git_dir_bytes = 0;
  std::uint64_t lfs_dir_bytes = 0;
  bool pruned_remote_refs = false;
  bool pruned_lfs = false;
  bool gc_ran = false;
  bool applied = false;
};

// The tidy's fields as a report `R` that extends it lists them: the checks of the rules files,
// then the housekeeping steps (each a run of keys in the report's own order).
template <class R>
auto repo_tidy_check_fields() {
  using record_kit::inherited;
  using record_kit::required;
  return std::tuple{required("git_initialized", inherited<R>(&R::git_initialized)),
                    required("remote_configured", inherited<R>(&R::remote_configured)),
                    required("gitignore_valid", inherited<R>(&R::gitignore_valid)),
                    required("gitattributes_valid", inherited<R>(&R::gitattributes_valid))};
}
template <class R>
auto repo_tidy_step_fields() {
  using record_kit::inherited;
  using record_kit::required;
  return std::tuple{required("pruned_remote_refs", inherited<R>(&R::pruned_remote_refs)),
                    required("pruned_lfs", inherited<R>(&R::pruned_lfs)),
                    required("gc_ran", inherited<R>(&R::gc_ran)),
                    required("applied", inherited<R>(&R::applied))};
}

// Reads the rules files of `root` and the sizes of its git folders into `report`; never fails
// (what cannot be read counts as empty or absent). Whether `root` is a repository and whether
// it has a remote are the caller's to say (`git_initialized`, `remote_configured`), since each
// repository has its own rule for them.
void inspect_repo_tidiness(const std::filesystem::path& root, const ManagedRules& rules,
                           RepoTidyReport& report);
// Appends the missing rules and, in a repository, prunes stale remote branches of `origin`
// (with a remote), old large-file objects and unreachable objects, then measures again. Io when
// a rules file cannot be written; a failing git step only leaves its flag false.
Status tidy_repo(const std::filesystem::path& root, const ManagedRules& rules,
                 RepoTidyReport& report);

// The memory repository's hygiene report: the home's own fields around the tidy's.
struct GitMemoryAuditReport : RepoTidyReport {
  std::string zorv_root;
  std::uint64_t tracked_memory_files = 0;
  std::string note;
};

inline constexpr std::string_view kMemoryIgnoreHeader =
    "# Zorv Managed .gitignore (Preserves Markdown & Skills, Excludes DBs/Models/Secrets)";
inline constexpr std::string_view kMemoryLfsHeader = "# Zorv Managed Git LFS Rules";
inline constexpr std::string_view kMemoryAuditNote =
    "100% of Markdown memories (01_MEMORY/, 02_DOMAINS/, skills/) survive optimization; only "
    "rebuildable .db caches & secrets are excluded.";
const std::vector<std::string>& memory_managed_ignore_rules();
// The media rules and memory bundles.
const std::vector<std::string>& memory_managed_lfs_rules();

// Reads only; never fails (what cannot be read counts as empty or absent).
GitMemoryAuditReport inspect_git_memory(const core::HomeLayout& home);
// With `apply`, the tidy of the home (`tidy_repo`). Io when a rules file cannot be written.
Result<GitMemoryAuditReport> audit_or_optimize_git_memory(const core::HomeLayout& home, bool apply);

}  // namespace zorv::git_memory

namespace zorv::record_kit {

template <>
struct RecordInfo<git_memory::GitMemoryAuditReport> : NamedRecord<"GitMemoryAuditReport"> {
  static const auto& fields() {
    using R = git_memory::GitMemoryAuditReport;
    static const auto f = std::tuple_cat(
        std::tuple{required("zorv_root", &R::zorv_root)}, git_memory::repo_tidy_check_fields<R>(),
        std::tuple{required("missing_gitignore_rules", inherited<R>(&R::missing_gitignore_rules)),
                   required("missing_lfs_rules", inherited<R>(&R::missing_lfs_rules)),
                   required("tracked_memory_files", &R::tracked_memory_files),
                   uint64_field(required("git_dir_bytes", inherited<R>(&R::git_dir_bytes))),
                   uint64_field(required("lfs_dir_bytes", inherited<R>(&R::lfs_dir_bytes)))},
        git_memory::repo_tidy_step_fields<R>(), std::tuple{required("note", &R::note)});
    return f;
  }
};

}  // namespace zorv::record_kit
