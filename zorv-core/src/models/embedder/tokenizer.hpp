#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::models {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::string> tokens;
};

struct TruncationParams {
  std::size_t max_length = 512;
};

struct PaddingParams {
  std::optional<std::size_t> fixed_length;  // none: pad to the longest of the batch
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// A reader of the transformer tokenizer file "tokenizer.json": WordPiece (BERT family),
// byte-level BPE and Unigram models with their usual normalisers and pre-tokenisers, template,
// BERT and RoBERTa post-processing, right-side truncation (longest first) and right-side padding.
class Tokenizer {
 public:
  static Result<Tokenizer> from_json(std::string_view json_text);

  void set_truncation(std::optional<TruncationParams> params) { truncation_ = params; }
  void set_padding(std::optional<PaddingParams> params) { padding_ = std::move(params); }
  [[nodiscard]] const std::optional<TruncationParams>& truncation() const { return truncation_; }

  [[nodiscard]] Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  [[nodiscard]] Result<Encoding> encode_pair(std::string_view a, std::string_view b,
                                             bool add_special_tokens) const;
  // Encodes each text, then pads the batch as the padding set-up says.
  [[nodiscard]] Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts,
                                                           bool add_special_tokens) const;
  [[nodiscard]] Result<std::vector<Encoding>> encode_pair_batch(
      std::string_view query, const std::vector<std::string>& documents,
      bool add_special_tokens) const;
  [[nodiscard]] std::optional<std::uint32_t> token_to_id(const std::string& token) const;

 public:
  struct Impl;  // the parsed file

 private:
  Encoding encode_sequence(std::string_view text, std::uint32_t type_id) const;
  Encoding post_process(Encoding a, std::optional<Encoding> b, bool add_special) const;
  std::size_t added_special_count(bool pair) const;
  void pad(std::vector<Encoding>& batch) const;

  std::shared_ptr<const Impl> impl_;  // the parsed file; immutable, shared by copies
  std::optional<TruncationParams> truncation_;
  std::optional<PaddingParams> padding_;
};

}  // namespace zorv::models
