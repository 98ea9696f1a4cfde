#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "diagnostics/diagnostic_records.hpp"
#include "error/core_error.hpp"

namespace zorv::diagnostics {

// The fields of the harness audit that the check reads.
struct HarnessAuditFinding {
  std::string harness;
  std::string status;
  std::vector<std::string> issues;
  bool healthy = true;
};

struct HarnessAuditReport {
  bool healthy = true;
  std::uint64_t wired_count = 0;
  std::uint64_t error_count = 0;
  std::vector<HarnessAuditFinding> findings;
};

using HarnessAuditFn = std::function<Result<HarnessAuditReport>(
    const HomeLayout& home, const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& project_root)>;

// The audit as far as this build has it: the user's home folder must be known, and no agent
// configuration carries the program's entry yet.
Result<HarnessAuditReport> unwired_harness_audit(
    const HomeLayout& home, const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& project_root);

DiagnosticCheck harness_finding(const Result<HarnessAuditReport>& audit);

DiagnosticCheck check_harness_configs(const HarnessAuditFn& audit, const HomeLayout& home,
                                      const std::optional<std::filesystem::path>& user_home,
                                      const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::diagnostics
