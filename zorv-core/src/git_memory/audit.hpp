#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::git_memory {

// The memory repository's hygiene: managed ignore and large-file rules, sizes, and which
// housekeeping steps ran.
struct GitMemoryAuditReport {
  std::string zorv_root;
  bool git_initialized = false;
  bool remote_configured = false;
  bool gitignore_valid = false;
  bool gitattributes_valid = false;
  std::vector<std::string> missing_gitignore_rules;
  std::vector<std::string> missing_lfs_rules;
  std::uint64_t tracked_memory_files = 0;
  std::uint64_t git_dir_bytes = 0;
  std::uint64_t lfs_dir_bytes = 0;
  bool pruned_remote_refs = false;
  bool pruned_lfs = false;
  bool gc_ran = false;
  bool applied = false;
  std::string note;
};

inline constexpr std::string_view kMemoryIgnoreHeader =
    "# Zorv Managed .gitignore (Preserves Markdown & Skills, Excludes DBs/Models/Secrets)";
inline constexpr std::string_view kMemoryLfsHeader = "# Zorv Managed Git LFS Rules";
inline constexpr std::string_view kMemoryAuditNote =
    "100% of Markdown memories (01_MEMORY/, 02_DOMAINS/, skills/) survive optimization; only "
    "rebuildable .db caches & secrets are excluded.";
const std::vector<std::string>& memory_managed_ignore_rules();
const std::vector<std::string>& memory_managed_lfs_rules();

// Reads only; never fails (what cannot be read counts as empty or absent).
GitMemoryAuditReport inspect_git_memory(const core::HomeLayout& home);
// With `apply`, appends the missing managed rules and, in a repository, prunes stale remote
// branches, old large-file objects and unreachable objects. Io when a rules file cannot be
// written; a failing git step only leaves its flag false.
Result<GitMemoryAuditReport> audit_or_optimize_git_memory(const core::HomeLayout& home, bool apply);

}  // namespace zorv::git_memory

namespace zorv::record_kit {

template <>
struct RecordInfo<git_memory::GitMemoryAuditReport> {
  static constexpr std::string_view name = "GitMemoryAuditReport";
  static constexpr std::string_view type_id = "GitMemoryAuditReport";
  static const auto& fields() {
    using R = git_memory::GitMemoryAuditReport;
    static const auto f =
        std::tuple{required("zorv_root", &R::zorv_root),
                   required("git_initialized", &R::git_initialized),
                   required("remote_configured", &R::remote_configured),
                   required("gitignore_valid", &R::gitignore_valid),
                   required("gitattributes_valid", &R::gitattributes_valid),
                   required("missing_gitignore_rules", &R::missing_gitignore_rules),
                   required("missing_lfs_rules", &R::missing_lfs_rules),
                   required("tracked_memory_files", &R::tracked_memory_files),
                   uint64_field(required("git_dir_bytes", &R::git_dir_bytes)),
                   uint64_field(required("lfs_dir_bytes", &R::lfs_dir_bytes)),
                   required("pruned_remote_refs", &R::pruned_remote_refs),
                   required("pruned_lfs", &R::pruned_lfs),
                   required("gc_ran", &R::gc_ran),
                   required("applied", &R::applied),
                   required("note", &R::note)};
    return f;
  }
};

}  // namespace zorv::record_kit
