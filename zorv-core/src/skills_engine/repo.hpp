#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error/core_error.hpp"
#include "git_memory/audit.hpp"
#include "git_memory/sync_result.hpp"
#include "record_kit/record.hpp"

namespace zorv::skills_engine {

// The linked skills repository as the window shows it: the link's own fields around the tidy's.
struct SkillsRepoStatus : git_memory::RepoTidyReport {
  std::string repo_path;
  std::string remote_url;
  std::optional<std::string> last_synced;
  bool found = false;
  std::uint64_t skills_count = 0;
  std::uint64_t plugins_count = 0;
  std::string note;
};
std::string skills_repo_status_to_json(const SkillsRepoStatus& status);

inline constexpr std::string_view kIgnoreHeader = "# Zorv Managed Skills Repo .gitignore";
inline constexpr std::string_view kLfsHeader = "# Zorv Managed Skills Repo Git LFS Rules";
const std::vector<std::string>& managed_ignore_rules();
inline constexpr std::string_view kDefaultSkillsCommitMessage =
    "chore(skills): sync vovoreroder-custom-skills";

// Never fails: what cannot be read counts as missing.
SkillsRepoStatus skills_repo_status();
// With `apply` and a folder that exists, the tidy of the repository (`git_memory::tidy_repo`).
Result<SkillsRepoStatus> optimize_skills_repo(bool apply);
Result<git_memory::GitSyncResult> pull_skills_repo();
Result<git_memory::GitSyncResult> push_skills_repo(const std::optional<std::string>& message);
// Links `folder` (created when missing), pointing its `origin` at `remote_url` when one is
// given, records the link file and answers with the status.
Result<SkillsRepoStatus> connect_skills_repo(std::string_view folder,
                                             const std::optional<std::string>& remote_url);

}  // namespace zorv::skills_engine

namespace zorv::record_kit {

template <>
struct RecordInfo<skills_engine::SkillsRepoStatus> : NamedRecord<"SkillsRepoStatus"> {
  static const auto& fields() {
    using S = skills_engine::SkillsRepoStatus;
    static const auto f = std::tuple_cat(
        std::tuple{required("repo_path", &S::repo_path), required("remote_url", &S::remote_url),
                   nullable("last_synced", &S::last_synced), required("found", &S::found)},
        git_memory::repo_tidy_check_fields<S>(),
        std::tuple{required("skills_count", &S::skills_count),
                   required("plugins_count", &S::plugins_count),
                   required("git_dir_bytes", inherited<S>(&S::git_dir_bytes)),
                   required("lfs_dir_bytes", inherited<S>(&S::lfs_dir_bytes))},
        git_memory::repo_tidy_step_fields<S>(), std::tuple{required("note", &S::note)});
    return f;
  }
};

}  // namespace zorv::record_kit
