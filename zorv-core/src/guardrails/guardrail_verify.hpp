#pragma once

// Guardrail verification behind `guardrail_verify`: judges an agent's change to a git project
// against its branch policy, scope, protected and frozen paths, secrets, test integrity, an
// allow-listed check command and the newest stored baseline. A failed check is a violation in
// the result; only broken preconditions are errors.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "core/ids.hpp"
#include "error/core_error.hpp"
#include "guardrails/test_integrity.hpp"
#include "storage/db_router.hpp"

namespace zorv::guardrails {

inline constexpr std::chrono::milliseconds kCheckCommandTimeout{30'000};
// Touched files above this size are not scanned for secrets.
inline constexpr std::uintmax_t kSecretScanMaxBytes = 524'288;

struct GuardrailVerifyRequest {
  std::string agent_id{core::kBuiltInAgentId};
  std::filesystem::path project_root;
  std::string git_branch;
  std::vector<std::string> modified_paths;
  std::vector<std::string> command_argv;
  bool execute_command = false;
  std::vector<std::string> allowed_scope_prefixes;
  std::vector<std::string> contract_paths;
  std::optional<TestSummary> current_test_summary;
  std::optional<std::string> diff_text;
  bool require_characterization_tests = false;
  bool allow_test_mutation = false;
};

struct GuardrailVerifyResult {
  bool passed = false;
  std::optional<std::string> scope_lock;
  std::vector<std::string> violations;
  std::vector<std::string> warnings;
  std::optional<CommandExecOutput> command_output;
  bool regression_detected = false;
  bool anti_cheat_triggered = false;
  bool secrets_detected = false;

  friend bool operator==(const GuardrailVerifyResult&, const GuardrailVerifyResult&) = default;
};

// Files changed in the working tree and the index (".zorv/HANDOFF.md" left out).
std::vector<std::string> git_changed_files(const std::filesystem::path& root);
// Unstaged then staged diff with one line of context; nothing when both are empty.
std::optional<std::string> git_diff_text(const std::filesystem::path& root);

Result<GuardrailVerifyResult> run_guardrail_verify(const core::HomeLayout& home,
                                                   storage::DbRouter& router,
                                                   const GuardrailVerifyRequest& request);

}  // namespace zorv::guardrails
