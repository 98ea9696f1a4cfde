#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error/core_error.hpp"
#include "git_memory/git_runner.hpp"
#include "git_memory/managed_rules.hpp"
#include "git_memory/sync_result.hpp"
#include "record_kit/record.hpp"

namespace zorv::skills_engine {

// The linked skills repository as the window shows it.
struct SkillsRepoStatus {
  std::string repo_path;
  std::string remote_url;
  std::optional<std::string> last_synced;
  bool found = false;
  bool git_initialized = false;
  bool remote_configured = false;
  bool gitignore_valid = false;
  bool gitattributes_valid = false;
  std::uint64_t skills_count = 0;
  std::uint64_t plugins_count = 0;
  std::uint64_t git_dir_bytes = 0;
  std::uint64_t lfs_dir_bytes = 0;
  bool pruned_remote_refs = false;
  bool pruned_lfs = false;
  bool gc_ran = false;
  bool applied = false;
  std::string note;
};
std::string skills_repo_status_to_json(const SkillsRepoStatus& status);

// One git synchronisation of the repository: the record the memory repository returns too.
using GitSyncResult = git_memory::GitSyncResult;
using git_memory::git_sync_result_to_json;

inline constexpr std::string_view kIgnoreHeader = "# Zorv Managed Skills Repo .gitignore";
inline constexpr std::string_view kLfsHeader = "# Zorv Managed Skills Repo Git LFS Rules";
const std::vector<std::string>& managed_ignore_rules();
const std::vector<std::string>& managed_lfs_rules();
inline constexpr std::string_view kDefaultSkillsCommitMessage =
    "chore(skills): sync vovoreroder-custom-skills";

using git_memory::append_managed_rules;
using git_memory::dir_size_bytes;
using git_memory::missing_managed_rules;
using git_memory::query_origin_url;

// Never fails: what cannot be read counts as missing.
SkillsRepoStatus skills_repo_status();
// With `apply`, appends the missing managed rules and runs git's housekeeping.
Result<SkillsRepoStatus> optimize_skills_repo(bool apply);
Result<GitSyncResult> pull_skills_repo();
Result<GitSyncResult> push_skills_repo(const std::optional<std::string>& message);
// Links `folder` (created when missing), pointing its `origin` at `remote_url` when one is
// given, records the link file and answers with the status.
Result<SkillsRepoStatus> connect_skills_repo(std::string_view folder,
                                             const std::optional<std::string>& remote_url);

}  // namespace zorv::skills_engine

namespace zorv::record_kit {

template <>
struct RecordInfo<skills_engine::SkillsRepoStatus> {
  static constexpr std::string_view name = "SkillsRepoStatus";
  static constexpr std::string_view type_id = "SkillsRepoStatus";
  static const auto& fields() {
    using S = skills_engine::SkillsRepoStatus;
    static const auto f = std::tuple{required("repo_path", &S::repo_path),
                                     required("remote_url", &S::remote_url),
                                     nullable("last_synced", &S::last_synced),
                                     required("found", &S::found),
                                     required("git_initialized", &S::git_initialized),
                                     required("remote_configured", &S::remote_configured),
                                     required("gitignore_valid", &S::gitignore_valid),
                                     required("gitattributes_valid", &S::gitattributes_valid),
                                     required("skills_count", &S::skills_count),
                                     required("plugins_count", &S::plugins_count),
                                     required("git_dir_bytes", &S::git_dir_bytes),
                                     required("lfs_dir_bytes", &S::lfs_dir_bytes),
                                     required("pruned_remote_refs", &S::pruned_remote_refs),
                                     required("pruned_lfs", &S::pruned_lfs),
                                     required("gc_ran", &S::gc_ran),
                                     required("applied", &S::applied),
                                     required("note", &S::note)};
    return f;
  }
};

}  // namespace zorv::record_kit
