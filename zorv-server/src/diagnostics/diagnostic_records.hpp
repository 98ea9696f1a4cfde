#pragma once

// The records of the self-diagnosis tool: one finding, the tool's result and its parameters.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record_kit/record.hpp"

namespace zorv::diagnostics {

inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";
// Schema description of a status field: the three values, each in backticks.
inline constexpr std::string_view kStatusDescription = "`\"pass\"` | `\"warn\"` | `\"fail\"`";

struct DiagnosticCheck {
  std::string id;
  std::string component;
  std::string status;
  std::string symptom;
  std::string root_cause;
  std::string suggested_fix;
  bool auto_fixable = false;

  friend bool operator==(const DiagnosticCheck&, const DiagnosticCheck&) = default;
};

struct SelfDiagnoseResult {
  std::string overall_status;
  bool deep = true;
  std::vector<DiagnosticCheck> checks;
  std::string summary;
};

}  // namespace zorv::diagnostics

namespace zorv::record_kit {

template <>
struct RecordInfo<diagnostics::DiagnosticCheck> {
  static constexpr std::string_view name = "DiagnosticCheck";
  static constexpr std::string_view type_id = "zorv_server::diagnostics::DiagnosticCheck";
  static const auto& fields() {
    using R = diagnostics::DiagnosticCheck;
    static const auto f =
        std::tuple{required("id", &R::id),
                   required("component", &R::component),
                   required("status", &R::status, diagnostics::kStatusDescription),
                   required("symptom", &R::symptom),
                   required("root_cause", &R::root_cause),
                   required("suggested_fix", &R::suggested_fix),
                   required("auto_fixable", &R::auto_fixable)};
    return f;
  }
};

template <>
struct RecordInfo<diagnostics::SelfDiagnoseResult> {
  static constexpr std::string_view name = "SelfDiagnoseResult";
  static constexpr std::string_view type_id = "zorv_server::diagnostics::SelfDiagnoseResult";
  static const auto& fields() {
    using R = diagnostics::SelfDiagnoseResult;
    static const auto f =
        std::tuple{required("overall_status", &R::overall_status, diagnostics::kStatusDescription),
                   required("deep", &R::deep), required("checks", &R::checks),
                   required("summary", &R::summary)};
    return f;
  }
};

}  // namespace zorv::record_kit
