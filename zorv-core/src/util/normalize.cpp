/*
 * Converts UTF-8 to UTF-16, has ICU normalize it and converts the result back; the two public
 * functions differ only in the ICU instance getter they hand to the shared helper.
 */
#include "util/normalize.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace zorv::util {
namespace {

std::optional<std::string> normalize_form(std::string_view text,
                                          const icu::Normalizer2* (*instance)(UErrorCode&)) {
  // ICU functions do nothing when the status passed in already holds a failure, so it must start
  // out as success.
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* norm = instance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString out =
      norm->normalize(icu::UnicodeString::fromUTF8(
                          icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                      status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace

std::optional<std::string> to_nfkc(std::string_view text) {
  return normalize_form(text, &icu::Normalizer2::getNFKCInstance);
}

std::optional<std::string> to_nfd(std::string_view text) {
  return normalize_form(text, &icu::Normalizer2::getNFDInstance);
}

}  // namespace zorv::util
