#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::redact {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kEscapedBoundary = "[ESCAPED_BOUNDARY]";

// Every text result is valid UTF-8: invalid byte sequences become U+FFFD, except in
// escape_untrusted_boundaries, which changes nothing but the markers it finds.
std::string strip_invisible_chars(std::string_view text);
std::string redact_secrets(std::string_view text);
std::string redact_secrets_and_pii(std::string_view text);
std::vector<std::string> detect_secret_kinds(std::string_view text);
std::string escape_untrusted_boundaries(std::string_view text);
std::string sanitize_untrusted_text(std::string_view text);
void redact_json_value(nlohmann::ordered_json& value);
void redact_json_value(nlohmann::json& value);
std::string wrap_untrusted_data(std::string_view source, std::string_view body);
// wrap_untrusted_data's frame around a body already given by sanitize_untrusted_text.
std::string frame_sanitized_untrusted_data(std::string_view source, std::string_view sanitized);

// The three passes free text from agents gets before it is logged or shown: secrets and
// personal data, secrets again, then fake untrusted-data boundaries.
std::string redact_free_text(std::string_view text);
// Secrets, then boundaries: for identifiers and short labels.
std::string redact_label_text(std::string_view text);

}  // namespace zorv::redact
