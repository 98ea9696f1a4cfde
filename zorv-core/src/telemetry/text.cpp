#include "telemetry/text.hpp"

#include <cstdint>

#include "federation/redact/sanitize.hpp"

namespace zorv::telemetry {

bool is_blank(std::string_view text) {
  return util::trim_unicode_whitespace(text).empty();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto pos = text.find('\n');
    std::string_view line = text.substr(0, pos);
    if (pos != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return lines;
}

std::string redact_free_text(std::string_view text) {
  using namespace zorv::federation;
  return escape_untrusted_boundaries(redact_secrets(redact_secrets_and_pii(text)));
}

std::string redact_label_text(std::string_view text) {
  using namespace zorv::federation;
  return escape_untrusted_boundaries(redact_secrets(text));
}

}  // namespace zorv::telemetry
