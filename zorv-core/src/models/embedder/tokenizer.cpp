#include "models/embedder/tokenizer.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace zorv::models {

using Json = nlohmann::json;

namespace {

std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

bool is_bert_whitespace(UChar32 c) {
  return c == '\t' || c == '\n' || c == '\r' || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool is_bert_control(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK)) != 0;
}

bool is_chinese_char(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_punctuation(UChar32 c) {
  if (c < 0x80) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  }
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

std::string nfd(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return s;
  icu::UnicodeString out = norm->normalize(icu::UnicodeString::fromUTF8(s), status);
  if (U_FAILURE(status)) return s;
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

std::string lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::uint32_t as_u32(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint32_t>() : 0;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  Tokenizer t;
  try {
    const Json j = Json::parse(json_text.begin(), json_text.end());
    const Json& model = j.at("model");
    const std::string type = model.value("type", std::string("WordPiece"));
    if (type != "WordPiece") {
      return fail(CoreError::model(fmt::format("unsupported tokenizer model type '{}'", type)));
    }
    for (const auto& [token, id] : model.at("vocab").items()) t.vocab_[token] = as_u32(id);
    if (model.contains("unk_token") && model["unk_token"].is_string()) {
      t.unk_token_ = model["unk_token"].get<std::string>();
    }
    if (model.contains("continuing_subword_prefix") &&
        model["continuing_subword_prefix"].is_string()) {
      t.prefix_ = model["continuing_subword_prefix"].get<std::string>();
    }
    if (model.contains("max_input_chars_per_word") &&
        model["max_input_chars_per_word"].is_number_unsigned()) {
      t.max_chars_per_word_ = model["max_input_chars_per_word"].get<std::size_t>();
    }
    if (const auto it = j.find("normalizer"); it != j.end() && it->is_object()) {
      const Json& n = *it;
      const std::string ntype = n.value("type", std::string());
      if (ntype == "BertNormalizer") {
        t.normalizer_.clean_text = n.value("clean_text", true);
        t.normalizer_.handle_chinese_chars = n.value("handle_chinese_chars", true);
        t.normalizer_.lowercase = n.value("lowercase", true);
        const auto sa = n.find("strip_accents");
        t.normalizer_.strip_accents =
            (sa == n.end() || sa->is_null()) ? t.normalizer_.lowercase : sa->get<bool>();
      } else {
        return fail(CoreError::model(fmt::format("unsupported normalizer type '{}'", ntype)));
      }
    }
    if (const auto it = j.find("added_tokens"); it != j.end() && it->is_array()) {
      for (const auto& a : *it) {
        t.added_tokens_.push_back({a.at("content").get<std::string>(), as_u32(a.at("id"))});
        t.vocab_.emplace(a.at("content").get<std::string>(), as_u32(a.at("id")));
      }
      // Longest first, so that the scan prefers "[MASK]x" over a shorter overlapping token.
      std::stable_sort(t.added_tokens_.begin(), t.added_tokens_.end(),
                       [](const AddedToken& x, const AddedToken& y) {
                         return x.content.size() > y.content.size();
                       });
    }
    if (const auto it = j.find("post_processor"); it != j.end() && it->is_object()) {
      const Json& p = *it;
      const std::string ptype = p.value("type", std::string());
      if (ptype == "TemplateProcessing") {
        auto read_template = [](const Json& arr) {
          std::vector<TemplatePiece> out;
          for (const auto& piece : arr) {
            TemplatePiece tp;
            if (piece.contains("SpecialToken")) {
              tp.is_special = true;
              tp.special = piece["SpecialToken"].at("id").get<std::string>();
              tp.type_id = as_u32(piece["SpecialToken"].value("type_id", Json(0)));
            } else {
              const Json& s = piece.at("Sequence");
              tp.sequence = s.at("id").get<std::string>() == "B" ? 1 : 0;
              tp.type_id = as_u32(s.value("type_id", Json(0)));
            }
            out.push_back(tp);
          }
          return out;
        };
        t.single_ = read_template(p.at("single"));
        t.pair_ = read_template(p.at("pair"));
        for (const auto& [name, spec] : p.at("special_tokens").items()) {
          std::vector<std::uint32_t> ids;
          for (const auto& id : spec.at("ids")) ids.push_back(as_u32(id));
          t.special_ids_[name] = ids;
        }
      } else if (ptype == "BertProcessing") {
        const std::string cls = p.at("cls").at(0).get<std::string>();
        const std::string sep = p.at("sep").at(0).get<std::string>();
        t.special_ids_[cls] = {as_u32(p.at("cls").at(1))};
        t.special_ids_[sep] = {as_u32(p.at("sep").at(1))};
        t.single_ = {{true, 0, cls, 0}, {false, 0, "", 0}, {true, 0, sep, 0}};
        t.pair_ = {{true, 0, cls, 0},
                   {false, 0, "", 0},
                   {true, 0, sep, 0},
                   {false, 1, "", 1},
                   {true, 0, sep, 1}};
      } else {
        return fail(CoreError::model(fmt::format("unsupported post-processor type '{}'", ptype)));
      }
    }
    if (const auto it = j.find("truncation"); it != j.end() && it->is_object()) {
      t.truncation_ = TruncationParams{it->value("max_length", std::size_t{512})};
    }
    if (const auto it = j.find("padding"); it != j.end() && it->is_object()) {
      PaddingParams pp;
      const Json& strategy = it->at("strategy");
      if (strategy.is_object() && strategy.contains("Fixed")) {
        pp.fixed_length = strategy["Fixed"].get<std::size_t>();
      }
      pp.pad_id = as_u32(it->value("pad_id", Json(0)));
      pp.pad_type_id = as_u32(it->value("pad_type_id", Json(0)));
      pp.pad_token = it->value("pad_token", std::string("[PAD]"));
      t.padding_ = pp;
    }
  } catch (const Json::exception& e) {
    return fail(CoreError::model(e.what()));
  }
  if (!t.vocab_.contains(t.unk_token_)) {
    return fail(
        CoreError::model(fmt::format("unknown token '{}' is not in the vocabulary", t.unk_token_)));
  }
  return t;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(const std::string& token) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

std::string Tokenizer::normalize(std::string_view text) const {
  std::string s;
  s.reserve(text.size());
  for (UChar32 c : code_points(text)) {
    if (normalizer_.clean_text) {
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      if (is_bert_whitespace(c)) c = ' ';
    }
    if (normalizer_.handle_chinese_chars && is_chinese_char(c)) {
      s += ' ';
      append_utf8(s, c);
      s += ' ';
      continue;
    }
    append_utf8(s, c);
  }
  if (normalizer_.strip_accents) {
    std::string stripped;
    for (UChar32 c : code_points(nfd(s))) {
      if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) append_utf8(stripped, c);
    }
    s = std::move(stripped);
  }
  if (normalizer_.lowercase) s = lower(s);
  return s;
}

void Tokenizer::wordpiece(std::string_view word, std::uint32_t type_id, Encoding& out) const {
  const auto push = [&](const std::string& tok, std::uint32_t id) {
    out.tokens.push_back(tok);
    out.ids.push_back(id);
    out.type_ids.push_back(type_id);
    out.attention_mask.push_back(1);
  };
  const std::uint32_t unk_id = vocab_.at(unk_token_);
  // Byte offsets of every character boundary.
  std::vector<std::size_t> bounds;
  {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(word.size());
    while (i < n) {
      bounds.push_back(static_cast<std::size_t>(i));
      U8_FWD_1(reinterpret_cast<const uint8_t*>(word.data()), i, n);
    }
    bounds.push_back(word.size());
  }
  if (bounds.size() - 1 > max_chars_per_word_) {
    push(unk_token_, unk_id);
    return;
  }
  std::vector<std::pair<std::string, std::uint32_t>> pieces;
  std::size_t start = 0;
  while (start + 1 < bounds.size()) {
    std::size_t end = bounds.size() - 1;
    bool found = false;
    while (end > start) {
      std::string sub(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (start > 0) sub = prefix_ + sub;
      if (const auto it = vocab_.find(sub); it != vocab_.end()) {
        pieces.emplace_back(sub, it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      push(unk_token_, unk_id);
      return;
    }
    start = end;
  }
  for (auto& [tok, id] : pieces) push(tok, id);
}

Encoding Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id) const {
  Encoding out;
  // Added tokens are matched in the raw text first; the spans between them go through the
  // normaliser, the pre-tokeniser and the WordPiece model.
  auto encode_span = [&](std::string_view span) {
    const std::string norm = normalize(span);
    std::string word;
    auto flush = [&] {
      if (!word.empty()) wordpiece(word, type_id, out);
      word.clear();
    };
    for (UChar32 c : code_points(norm)) {
      if (is_bert_whitespace(c)) {
        flush();
      } else if (is_bert_punctuation(c)) {
        flush();
        append_utf8(word, c);
        flush();
      } else {
        append_utf8(word, c);
      }
    }
    flush();
  };
  std::size_t pos = 0;
  std::size_t span_start = 0;
  while (pos < text.size()) {
    const AddedToken* hit = nullptr;
    for (const auto& a : added_tokens_) {
      if (!a.content.empty() && text.substr(pos).starts_with(a.content)) {
        hit = &a;
        break;
      }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    encode_span(text.substr(span_start, pos - span_start));
    out.tokens.push_back(hit->content);
    out.ids.push_back(hit->id);
    out.type_ids.push_back(type_id);
    out.attention_mask.push_back(1);
    pos += hit->content.size();
    span_start = pos;
  }
  encode_span(text.substr(span_start));
  return out;
}

std::size_t Tokenizer::added_special_count(bool pair) const {
  std::size_t n = 0;
  for (const auto& p : pair ? pair_ : single_) {
    if (!p.is_special) continue;
    const auto it = special_ids_.find(p.special);
    n += it == special_ids_.end() ? 0 : it->second.size();
  }
  return n;
}

namespace {

void truncate_to(Encoding& e, std::size_t n) {
  if (e.ids.size() <= n) return;
  e.ids.resize(n);
  e.type_ids.resize(n);
  e.attention_mask.resize(n);
  e.tokens.resize(n);
}

}  // namespace

Encoding Tokenizer::post_process(Encoding a, std::optional<Encoding> b, bool add_special) const {
  if (truncation_) {
    const std::size_t added = add_special ? added_special_count(b.has_value()) : 0;
    const std::size_t max = truncation_->max_length > added ? truncation_->max_length - added : 0;
    if (!b) {
      truncate_to(a, max);
    } else if (a.ids.size() + b->ids.size() > max) {
      // Longest first: the longer side gives up tokens until both fit.
      std::size_t n1 = a.ids.size();
      std::size_t n2 = b->ids.size();
      const bool swap = n1 > n2;
      if (swap) std::swap(n1, n2);
      n2 = n1 > max ? n1 : std::max(n1, max - n1);
      if (n1 + n2 > max) {
        n1 = max / 2;
        n2 = n1 + max % 2;
      }
      if (swap) std::swap(n1, n2);
      truncate_to(a, n1);
      truncate_to(*b, n2);
    }
  }
  if (!add_special || (b ? pair_.empty() : single_.empty())) {
    if (b) {
      for (std::size_t i = 0; i < b->ids.size(); ++i) {
        a.ids.push_back(b->ids[i]);
        a.type_ids.push_back(1);
        a.attention_mask.push_back(1);
        a.tokens.push_back(b->tokens[i]);
      }
    }
    return a;
  }
  Encoding out;
  for (const auto& piece : b ? pair_ : single_) {
    if (piece.is_special) {
      const auto it = special_ids_.find(piece.special);
      if (it == special_ids_.end()) continue;
      for (auto id : it->second) {
        out.ids.push_back(id);
        out.type_ids.push_back(piece.type_id);
        out.attention_mask.push_back(1);
        out.tokens.push_back(piece.special);
      }
      continue;
    }
    const Encoding& src = piece.sequence == 0 ? a : *b;
    for (std::size_t i = 0; i < src.ids.size(); ++i) {
      out.ids.push_back(src.ids[i]);
      out.type_ids.push_back(piece.type_id);
      out.attention_mask.push_back(1);
      out.tokens.push_back(src.tokens[i]);
    }
  }
  return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return post_process(encode_sequence(text, 0), std::nullopt, add_special_tokens);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view a, std::string_view b,
                                        bool add_special_tokens) const {
  return post_process(encode_sequence(a, 0), encode_sequence(b, 1), add_special_tokens);
}

void Tokenizer::pad(std::vector<Encoding>& batch) const {
  if (!padding_) return;
  std::size_t target = 0;
  if (padding_->fixed_length) {
    target = *padding_->fixed_length;
  } else {
    for (const auto& e : batch) target = std::max(target, e.ids.size());
  }
  for (auto& e : batch) {
    while (e.ids.size() < target) {
      e.ids.push_back(padding_->pad_id);
      e.type_ids.push_back(padding_->pad_type_id);
      e.attention_mask.push_back(0);
      e.tokens.push_back(padding_->pad_token);
    }
  }
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                      bool add_special_tokens) const {
  std::vector<Encoding> batch;
  batch.reserve(texts.size());
  for (const auto& t : texts) {
    auto e = encode(t, add_special_tokens);
    if (!e) return fail(e.error());
    batch.push_back(std::move(*e));
  }
  pad(batch);
  return batch;
}

Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(
    std::string_view query, const std::vector<std::string>& documents,
    bool add_special_tokens) const {
  std::vector<Encoding> batch;
  batch.reserve(documents.size());
  for (const auto& d : documents) {
    auto e = encode_pair(query, d, add_special_tokens);
    if (!e) return fail(e.error());
    batch.push_back(std::move(*e));
  }
  pad(batch);
  return batch;
}

}  // namespace zorv::models
