/*
 * Nests the redaction calls so that the innermost runs first and boundary escaping works on text
 * that has already been through the secret passes.
 */
#include "telemetry/text.hpp"

#include <cstdint>

#include "federation/redact/sanitize.hpp"

namespace zorv::telemetry {

std::string redact_free_text(std::string_view text) {
  using namespace zorv::federation;
  return redact::escape_untrusted_boundaries(
      redact::redact_secrets(redact::redact_secrets_and_pii(text)));
}

std::string redact_label_text(std::string_view text) {
  using namespace zorv::federation;
  return redact::escape_untrusted_boundaries(redact::redact_secrets(text));
}

}  // namespace zorv::telemetry
