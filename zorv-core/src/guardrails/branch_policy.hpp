#pragma once

// The repository policy of a project (`.zorv/config.json`) and the pure decisions made from
// it: protected branches, the kind of work a branch name stands for, the next free branch
// name, and which command lines the guardrails may run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::guardrails {

// The kind of work a branch is for; the order is the order templates are tried in.
enum class BranchIntent : std::uint8_t { Feature, Bugfix, Hotfix };

inline constexpr BranchIntent kAllIntents[] = {BranchIntent::Feature, BranchIntent::Bugfix,
                                               BranchIntent::Hotfix};

// "Feature", "Bugfix", "Hotfix".
std::string_view branch_intent_name(BranchIntent intent) noexcept;
// The scope-lock level of a branch of that intent: "standard", "strict", "emergency_minimal".
std::string_view scope_lock_name(BranchIntent intent) noexcept;
// An agent's intent word: trimmed, ASCII lower-cased, then exactly "feature", "bugfix" or
// "hotfix"; anything else is no intent.
std::optional<BranchIntent> parse_branch_intent(const std::optional<std::string>& text);

struct BranchTemplates {
  std::string feature;
  std::string bugfix;
  std::string hotfix;

  friend bool operator==(const BranchTemplates&, const BranchTemplates&) = default;
};

struct RepoConfig {
  std::vector<std::string> protected_branches;
  std::string default_base;
  std::string integration_base;
  std::string namespace_;  // "namespace" in the file
  BranchTemplates branch_templates;
  std::vector<std::string> command_allowlist;
  std::vector<std::string> protected_paths;

  friend bool operator==(const RepoConfig&, const RepoConfig&) = default;
};

BranchTemplates default_branch_templates();
RepoConfig default_repo_config();

// `<root>/.zorv/config.json`: the defaults when it cannot be stat'ed; Io when it cannot be read
// or is not UTF-8; Json when it does not decode (never replaced by the defaults).
Result<RepoConfig> load_repo_config(const std::filesystem::path& project_root);
// Pretty JSON in field order plus a newline, written atomically; returns the file's path.
Result<std::filesystem::path> save_repo_config(const RepoConfig& config,
                                               const std::filesystem::path& project_root);
// The text written by save_repo_config.
std::string encode_repo_config(const RepoConfig& config);

bool is_protected_branch(const RepoConfig& config, std::string_view branch);

// A compiled, whole-name branch pattern with one "(\d+)" group per "{seq}".
class BranchPattern {
 public:
  BranchPattern(BranchPattern&&) noexcept;
  BranchPattern& operator=(BranchPattern&&) noexcept;
  ~BranchPattern();
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] bool matches(std::string_view name) const;
  // The first group's text when the whole name matches and the template has a "{seq}".
  [[nodiscard]] std::optional<std::string> first_group(std::string_view name) const;

 private:
  friend Result<BranchPattern> branch_template_regex(const RepoConfig&, BranchIntent);
  struct Impl;
  BranchPattern(std::string source, std::unique_ptr<Impl> impl);
  std::string source_;
  std::unique_ptr<Impl> impl_;
};

Result<BranchPattern> branch_template_regex(const RepoConfig& config, BranchIntent intent);
// The intent whose template the branch follows; ProtectedBranch first, InvalidBranchName when
// no template matches, Regex when a template does not compile.
Result<BranchIntent> guard_protected_branch(const RepoConfig& config, std::string_view branch);
Result<std::string> next_branch_name(const RepoConfig& config, BranchIntent intent,
                                     const std::vector<std::string>& existing);

bool is_command_allowed(const RepoConfig& config, const std::vector<std::string>& argv);
// True when the git command made of these arguments (after "git") only reads.
bool classify_git_command(const std::vector<std::string>& args);

}  // namespace zorv::guardrails
