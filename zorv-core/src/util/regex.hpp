#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

// PCRE2's 8-bit types, declared here so that only regex.cpp sees <pcre2.h> and its code-unit
// width macro.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace zorv::util {

// The scratch space one search writes its result into: one per thread, reused across searches.
class RegexMatchData {
 public:
  RegexMatchData();  // aborts when out of memory, as a failed allocation would

 private:
  friend class Regex;
  struct Free {
    void operator()(pcre2_real_match_data_8* data) const noexcept;
  };
  std::unique_ptr<pcre2_real_match_data_8, Free> data_;
};

// One compiled PCRE2 pattern in UTF mode with Unicode character properties. Immutable once
// compiled, so one instance may be searched from many threads, each with its own match data.
class Regex {
 public:
  struct Options {
    // Lets a subject hold ill-formed UTF-8 without the search failing; such bytes match nothing.
    bool match_invalid_utf = false;
    // JIT-compiles the pattern; where JIT is not supported the interpreter runs it, only slower.
    bool jit = false;
  };
  struct CompileError {
    int code = 0;
    std::size_t offset = 0;  // where in the pattern compilation stopped
    std::string message;     // PCRE2's text for `code`
  };
  enum class Outcome : std::uint8_t { Found, NotFound, Failed };
  // The outcome of one search; `begin` and `end` bound the whole match when found.
  struct Match {
    Outcome outcome = Outcome::NotFound;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  static std::expected<Regex, CompileError> compile(std::string_view pattern, Options options);

  // The first match at or after byte `offset` of `subject`. `Failed` means the engine gave up
  // (a resource limit or a bad offset), which is not the same as finding nothing.
  [[nodiscard]] Match search(std::string_view subject, std::size_t offset,
                             RegexMatchData& data) const;

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const noexcept;
  };
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  std::unique_ptr<pcre2_real_code_8, Free> code_;
};

}  // namespace zorv::util
