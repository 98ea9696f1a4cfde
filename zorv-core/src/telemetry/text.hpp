#pragma once

#include <string>
#include <string_view>

// Small text helpers shared by the telemetry and MCP log modules.
namespace zorv::telemetry {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_ws(std::string_view text);
bool is_blank(std::string_view text);
// Folds A-Z only; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// The three redaction passes applied to free text from agents: secrets and personal data,
// secrets again, then fake untrusted-data boundaries.
std::string redact_free_text(std::string_view text);
// Secrets, then boundaries: for identifiers and short labels.
std::string redact_label_text(std::string_view text);

}  // namespace zorv::telemetry

namespace zorv::telemetry {

bool is_valid_utf8(std::string_view text);

}  // namespace zorv::telemetry
