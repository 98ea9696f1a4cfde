#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

// Small text helpers shared by the telemetry and MCP log modules.
namespace zorv::telemetry {

// The three redaction passes applied to free text from agents: secrets and personal data,
// secrets again, then fake untrusted-data boundaries.
std::string redact_free_text(std::string_view text);
// Secrets, then boundaries: for identifiers and short labels.
std::string redact_label_text(std::string_view text);

using util::ascii_lower;
using util::ascii_upper;
using util::is_valid_utf8;

}  // namespace zorv::telemetry
