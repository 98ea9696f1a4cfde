#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "retrieval/retrieval_services.hpp"

namespace zorv::skills_engine {

// One skill found outside the home folder (spelled once, below retrieval, which matches it too).
using ExternalSkillEntry = retrieval::ExternalSkillEntry;

nlohmann::ordered_json to_json(const ExternalSkillEntry& entry);

// `description:` among the first 20 lines (quotes stripped), else the first line that is not
// blank, a `---` line or a heading (cut to 160 characters), else "External Vovoreroder skill".
std::string read_skill_description(std::string_view text);

// `<user home>/.gemini/config` and the two things in it this engine reads; none without a
// user home.
std::optional<std::filesystem::path> gemini_config_dir();
std::optional<std::filesystem::path> skills_repo_link_path();

// The linked repository: the first of the link file's `repo_path`, `path`, `root` that is a
// string naming a folder with a `skills` folder, exactly as written. There is no built-in
// default folder here, so without a usable link there is none.
std::optional<std::filesystem::path> skills_repo_path();
// The repository's own skills and its plug-ins' skills, sorted by name (bytes, stable).
std::vector<ExternalSkillEntry> discover_external_skills(const std::filesystem::path& repo);
// `<user home>/.gemini/config/skills`, sorted by name.
std::vector<ExternalSkillEntry> discover_gemini_config_skills();

// The link as read for display: the first of `repo_path`, `path`, `root` that is present
// (taken only when it is a string), and `remote_url`, `last_synced` when they are strings.
struct SkillsRepoConfig {
  std::optional<std::string> repo_path;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_synced;
};
SkillsRepoConfig load_skills_repo_config();

struct SkillsRepoSyncReport {
  std::string repo_path;
  bool found = false;
  std::uint64_t skills_indexed = 0;
  std::uint64_t plugins_indexed = 0;
  bool sync_script_executed = false;
  std::string sync_output_summary;

  friend bool operator==(const SkillsRepoSyncReport&, const SkillsRepoSyncReport&) = default;
};

inline constexpr std::string_view kSkillsRepoNotFound =
    "vovoreroder-custom-skills repository not found via ~/.gemini/config/skills_repo.json";
inline constexpr std::chrono::milliseconds kSyncScriptTimeout{120'000};

// The repository's sync script as it would run: "sync.sh" (run with `sh`) when the repository
// holds it as a regular file, else "sync.ps1" (run with `pwsh`).
std::string sync_script_name(const std::filesystem::path& repo);

// Counts the repository's custom and plug-in skills and, when `execute_script`, runs its sync
// script in the repository (argv only, 120 s limit) and summarises the last five lines of its
// output. No repository is a report, not an error; a script that cannot be started is Config
// "Failed to run sync.ps1: ...". Blocks the calling thread until the script ends.
Result<SkillsRepoSyncReport> sync_external_skills(bool execute_script);

}  // namespace zorv::skills_engine

namespace zorv::record_kit {

ZORV_RECORD(skills_engine::ExternalSkillEntry, "ExternalSkillEntry", required("name", &R::name),
            required("description", &R::description), required("skill_md_path", &R::skill_md_path),
            required("kind", &R::kind));

ZORV_RECORD(skills_engine::SkillsRepoSyncReport, "SkillsRepoSyncReport",
            required("repo_path", &R::repo_path), required("found", &R::found),
            required("skills_indexed", &R::skills_indexed),
            required("plugins_indexed", &R::plugins_indexed),
            required("sync_script_executed", &R::sync_script_executed),
            required("sync_output_summary", &R::sync_output_summary));

}  // namespace zorv::record_kit
