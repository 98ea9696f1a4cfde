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
#include "harnesses/audit.hpp"

namespace zorv::diagnostics {

using HarnessAuditFn = std::function<Result<harnesses::HarnessAuditReport>(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& project_root)>;

// The agents' files audited with the system's own configuration folder.
Result<harnesses::HarnessAuditReport> audit_agent_configs(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& project_root);

DiagnosticCheck harness_finding(const Result<harnesses::HarnessAuditReport>& audit);

DiagnosticCheck check_harness_configs(const HarnessAuditFn& audit, const core::HomeLayout& home,
                                      const std::optional<std::filesystem::path>& user_home,
                                      const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::diagnostics
