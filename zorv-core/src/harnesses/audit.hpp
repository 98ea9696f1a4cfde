#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

// The read-only audit of the service's entry in every agent configuration file.
namespace zorv::harnesses {

struct HarnessAuditFinding {
  std::string harness;
  std::string config_path;
  bool exists = false;
  bool zorv_configured = false;
  std::string status;
  bool healthy = true;
  std::vector<std::string> issues;
  std::optional<std::string> suggested_fix;
  // Not part of the record: a file that could not be parsed but whose text names `zorv`, so
  // that it may well be an entry of ours the agent now drops.
  bool may_hold_zorv_entry = false;
};

struct HarnessAuditReport {
  bool healthy = true;
  std::uint64_t wired_count = 0;
  std::uint64_t error_count = 0;
  std::vector<HarnessAuditFinding> findings;
};

// The override as given, else the user's home folder; Config when neither is known.
Result<std::filesystem::path> resolve_user_home(
    const std::optional<std::filesystem::path>& user_home);

HarnessAuditFinding audit_json_harness_config(const std::string& harness,
                                              const std::filesystem::path& path,
                                              bool vovoreroder_rules);
HarnessAuditFinding audit_toml_harness_config(const std::string& harness,
                                              const std::filesystem::path& path);

Result<HarnessAuditReport> audit_harnesses(const core::HomeLayout& home,
                                           const std::optional<std::filesystem::path>& user_home,
                                           const std::optional<std::filesystem::path>& config_dir,
                                           const std::optional<std::filesystem::path>& workspace);

}  // namespace zorv::harnesses

namespace zorv::record_kit {

template <>
struct RecordInfo<harnesses::HarnessAuditFinding> : NamedRecord<"HarnessAuditFinding"> {
  static const auto& fields() {
    using R = harnesses::HarnessAuditFinding;
    static const auto f = [] {
      auto fix = nullable("suggested_fix", &R::suggested_fix);
      fix.required_in_output = false;
      return std::tuple{
          required("harness", &R::harness), required("config_path", &R::config_path),
          required("exists", &R::exists),   required("zorv_configured", &R::zorv_configured),
          required("status", &R::status),   required("healthy", &R::healthy),
          required("issues", &R::issues),   fix};
    }();
    return f;
  }
};

ZORV_RECORD(harnesses::HarnessAuditReport, "HarnessAuditReport", required("healthy", &R::healthy),
            required("wired_count", &R::wired_count), required("error_count", &R::error_count),
            required("findings", &R::findings));

}  // namespace zorv::record_kit
