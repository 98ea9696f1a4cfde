#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_kit/record.hpp"

namespace zorv::compress {

// The token budget of a compression is clamped into this range; callers that give none ask
// for the default.
inline constexpr std::uint64_t kCompressMinTokens = 120;
inline constexpr std::uint64_t kCompressMaxTokens = 4000;
inline constexpr std::uint64_t kCompressDefaultTokens = 450;

struct CompressContextResult {
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
  std::uint64_t tokens_saved = 0;
  double savings_pct = 0.0;
  std::uint64_t lines_in = 0;
  std::uint64_t lines_out = 0;
  std::string compressed_text;

  // The seven keys as a JSON value (keys in byte order).
  [[nodiscard]] nlohmann::json to_json() const;
};

// Lower-case words of at least two bytes, split at everything that is neither a letter, a
// number, "_" nor "-"; order and duplicates kept.
std::vector<std::string> focus_terms(std::string_view focus_query);

// How much a trimmed line looks like an error, a warning, code structure or the caller's
// focus.
std::int32_t line_salience(std::string_view trimmed_line, const std::vector<std::string>& terms);

// Cuts a long text to a token budget without a model: secrets and personal data are redacted
// first, the first and last lines are kept, repeats collapse, the most salient lines and their
// neighbours fill the budget and every gap is marked with the number of lines left out.
CompressContextResult compress_context_text(std::string_view text, std::uint64_t target_tokens,
                                            const std::optional<std::string>& focus_query);

}  // namespace zorv::compress

namespace zorv::record_kit {

ZORV_RECORD(compress::CompressContextResult, "CompressContextResult",
            required("original_tokens", &R::original_tokens),
            required("compressed_tokens", &R::compressed_tokens),
            required("tokens_saved", &R::tokens_saved), required("savings_pct", &R::savings_pct),
            required("lines_in", &R::lines_in), required("lines_out", &R::lines_out),
            required("compressed_text", &R::compressed_text));

}  // namespace zorv::record_kit
