/*
 * Compiles PCRE2 patterns and searches with them, using match data that the caller supplies. A
 * compile error comes back as a value, while a search folds the engine's return codes into three
 * outcomes. The deleters are defined here because the PCRE2 header is visible only here.
 */
#include "util/regex.hpp"

// Must come before the include: it maps generic names such as pcre2_compile to their 8-bit
// versions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>

namespace zorv::util {

void RegexMatchData::Free::operator()(pcre2_match_data* data) const noexcept {
  pcre2_match_data_free(data);
}

// Only the span of the whole match is read, so one pair is enough; a pattern with groups still
// matches, PCRE2 merely reports that the groups did not fit.
RegexMatchData::RegexMatchData() : data_(pcre2_match_data_create(1, nullptr)) {
  if (!data_) std::abort();
}

void Regex::Free::operator()(pcre2_code* code) const noexcept {
  pcre2_code_free(code);
}

std::expected<Regex, Regex::CompileError> Regex::compile(std::string_view pattern,
                                                         Options options) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  // Without this flag pcre2_match checks the subject and returns a negative code for ill-formed
  // UTF-8, which search reports as Failed.
  if (options.match_invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> detail{};
    pcre2_get_error_message(error_code, detail.data(), detail.size());
    return std::unexpected(CompileError{error_code, static_cast<std::size_t>(error_offset),
                                        reinterpret_cast<const char*>(detail.data())});
  }
  if (options.jit) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(code);
}

Regex::Match Regex::search(std::string_view subject, std::size_t offset,
                           RegexMatchData& data) const {
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset, 0, data.data_.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return {};
  // Zero must pass as a match: it is what PCRE2 returns when the pattern's groups exceed the
  // single pair.
  if (rc < 0) return {Outcome::Failed};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.data_.get());
  // Both are byte positions from the start of `subject`, not from `offset`.
  return {Outcome::Found, static_cast<std::size_t>(ovector[0]),
          static_cast<std::size_t>(ovector[1])};
}

}  // namespace zorv::util
