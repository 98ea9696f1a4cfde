/*
 * Turns text into token ids, type ids and attention masks as a tokenizer JSON describes.
 * `from_json` loads the vocabulary and the processing steps once, and encoding only reads them. A
 * text is first cut at added tokens; the spans between are normalised, split into words and given
 * to one of three models (WordPiece, BPE or Unigram). Post-processing then truncates and places
 * special tokens, and the batch calls pad last, once all lengths are known. The four vectors of an
 * encoding are always grown and cut together, so one index means the same token in each.
 */
#include "models/embedder/tokenizer.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>

#include "util/normalize.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace zorv::models {

using Json = nlohmann::json;

namespace {

// U8_NEXT reports an ill-formed sequence as a negative value; it becomes U+FFFD, so bad input is
// carried on as a visible character instead of failing.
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

// Every code point handed on is a scalar value: code_points() replaces ill-formed input.
void append_utf8(std::string& out, UChar32 c) {
  util::append_utf8(out, static_cast<char32_t>(c));
}

// Byte offsets of every character start in a UTF-8 word, then the word's size.
std::vector<std::size_t> char_bounds(std::string_view word) {
  std::vector<std::size_t> bounds;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(word.size());
  while (i < n) {
    bounds.push_back(static_cast<std::size_t>(i));
    U8_FWD_1(reinterpret_cast<const uint8_t*>(word.data()), i, n);
  }
  // The closing offset lets a caller cut characters i to j with bounds[i] and bounds[j], and makes
  // the character count `size() - 1`: "aé" gives 0, 1, 3.
  bounds.push_back(word.size());
  return bounds;
}

// Covers Unicode spaces such as U+00A0 and U+3000 as well as the ASCII ones.
bool is_bert_whitespace(UChar32 c) {
  return c == '\t' || c == '\n' || c == '\r' || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Tab, newline and carriage return are control characters to Unicode but must survive as white
// space. Format, private-use and unassigned characters count as control, so a zero-width joiner is
// one too.
bool is_bert_control(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK)) != 0;
}

// Blocks of Han ideographs only: kana and Hangul lie outside them and are not split into single
// characters.
bool is_chinese_char(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII ranges take in symbols such as $, + and ^ that Unicode does not class as punctuation,
// so the general category decides only above ASCII.
bool is_bert_punctuation(UChar32 c) {
  if (c < 0x80) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  }
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

// The text in one of ICU's normal forms; unchanged when ICU cannot provide it.
std::string nfd(const std::string& s) {
  return util::to_nfd(s).value_or(s);
}

std::string nfkc(const std::string& s) {
  return util::to_nfkc(s).value_or(s);
}

// The root locale keeps the result independent of the machine's settings; a Turkish locale would
// lowercase "I" to a dotless i and miss the vocabulary.
std::string lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Negative numbers, fractions and non-numbers become 0 instead of raising an error.
std::uint32_t as_u32(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint32_t>() : 0;
}

using Regex = std::shared_ptr<const util::Regex>;

// Null for a pattern that does not compile; each caller chooses what that means. A Replace step
// makes it an error, while a null `gpt2_split` makes ByteLevel keep its words whole.
Regex compile(const std::string& pattern) {
  auto code = util::Regex::compile(pattern, {});
  if (!code) return nullptr;
  return std::make_shared<const util::Regex>(std::move(*code));
}

// Spans [begin, end) of every match of `re` in `text`.
std::vector<std::pair<std::size_t, std::size_t>> find_all(const Regex& re, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  util::RegexMatchData data;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Searches the full text from an offset rather than a cut-off tail, so the spans are offsets
    // into `text` itself.
    const util::Regex::Match m = re->search(text, pos, data);
    if (m.outcome != util::Regex::Outcome::Found) break;
    if (m.end == m.begin) {
      // An empty match: step one character on.
      if (m.begin >= text.size()) break;
      // Steps over a whole UTF-8 sequence, so that the next search does not start inside a
      // character.
      int32_t i = static_cast<int32_t>(m.begin);
      U8_FWD_1(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()));
      pos = static_cast<std::size_t>(i);
      // Empty matches are not recorded: with the pattern x* on "axb", only the span of the x is
      // returned.
      continue;
    }
    out.emplace_back(m.begin, m.end);
    pos = m.end;
  }
  return out;
}

// An empty `from` would match at every position without moving on, so the text is returned as it
// is. Inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    out.append(
        text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) break;
    out.append(to);
    pos = hit + from.size();
  }
  return out;
}

// GPT-2's reversible map from bytes to printable characters.
const std::array<std::string, 256>& byte_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      // Printable bytes keep their own code point; the others are numbered from 256 in byte order.
      // Byte 0 becomes U+0100 and the space, with 32 such bytes before it, becomes U+0120.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      append_utf8(t[static_cast<std::size_t>(b)], printable ? b : 256 + n++);
    }
    return t;
  }();
  return table;
}

// A word takes one space before it along. `\s+(?!\S)` gives back the last space of a run for that
// purpose: "a" and "b" with two spaces between split into "a", " " and " b".
constexpr const char* kGpt2Split =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kMetaspace = "\u2581";

}  // namespace

// Filled by `from_json`; the const methods below only read it.
struct Tokenizer::Impl {
  enum class Model { WordPiece, Bpe, Unigram };
  // One struct serves every kind, and `kind` decides which fields count: the four flags for Bert,
  // `from` or `regex` with `to` for Replace, `to` for Prepend, `left` and `right` for Strip.
  struct NormStep {
    enum class Kind { Bert, Lowercase, Nfd, Nfkc, StripAccents, Replace, Prepend, Strip };
    Kind kind = Kind::Bert;
    bool clean_text = false, chinese = false, strip_accents = false, lowercase = false;
    std::string from, to;
    Regex regex;
    bool left = false, right = false;
  };
  // `use_regex` matters only to ByteLevel, `split` and `replacement` only to Metaspace;
  // `add_prefix_space` is read by both.
  struct PreStep {
    enum class Kind { Bert, Whitespace, WhitespaceSplit, ByteLevel, Metaspace };
    Kind kind = Kind::Bert;
    bool add_prefix_space = false;
    bool use_regex = true;
    bool split = true;
    std::string replacement = std::string(kMetaspace);
  };
  // Either a special token, looked up by name in `special_ids`, or a slot that one of the input
  // sequences fills. Its `type_id` replaces the type ids the sequence was encoded with.
  struct TemplatePiece {
    bool is_special = false;
    int sequence = 0;  // 0 = A, 1 = B
    std::string special;
    std::uint32_t type_id = 0;
  };
  struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
  };

  Model model = Model::WordPiece;
  // Holds the added tokens as well as the model's pieces, so for Unigram an id here may have no
  // entry in `piece_scores`.
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::optional<std::string> unk_token;
  std::string prefix = "##";
  std::size_t max_chars_per_word = 100;
  // The rank is the place in the merge list; a lower rank is merged earlier.
  std::map<std::pair<std::string, std::string>, std::size_t> merge_ranks;
  std::vector<double> piece_scores;  // Unigram: score by id
  double unk_score = -10.0;          // Unigram: the lowest piece score (at most 0) less 10
  // Set only for Unigram models that name one. Without it, uncovered characters yield no token.
  std::optional<std::uint32_t> unk_id;
  // Length in characters of the longest Unigram piece; it bounds the inner loop of the search in
  // `unigram`.
  std::size_t max_piece_chars = 1;
  std::vector<NormStep> normalizers;
  std::vector<PreStep> pre_tokenizers;
  Regex gpt2_split;
  std::vector<AddedToken> added_tokens;
  std::vector<TemplatePiece> single;
  std::vector<TemplatePiece> pair;
  // One name may stand for several ids, which is why the special tokens are counted by ids and not
  // by template pieces.
  std::unordered_map<std::string, std::vector<std::uint32_t>> special_ids;

  std::string normalize(std::string_view text) const;
  std::vector<std::string> pre_tokenize(const std::string& text) const;
  void tokenize_word(const std::string& word, std::uint32_t type_id, Encoding& out) const;
  void wordpiece(std::string_view word, std::uint32_t type_id, Encoding& out) const;
  void bpe(const std::string& word, std::uint32_t type_id, Encoding& out) const;
  void unigram(const std::string& word, std::uint32_t type_id, Encoding& out) const;
};

namespace {

// Real tokens get mask 1; only `pad` appends entries with mask 0.
void push_token(Encoding& out, std::string token, std::uint32_t id, std::uint32_t type_id) {
  out.tokens.push_back(std::move(token));
  out.ids.push_back(id);
  out.type_ids.push_back(type_id);
  out.attention_mask.push_back(1);
}

}  // namespace

namespace {

using NormStep = Tokenizer::Impl::NormStep;
using PreStep = Tokenizer::Impl::PreStep;

// Flattens nested sequences into one list in the order they run. A null normaliser adds nothing. A
// missing required key throws, and `from_json` turns that into a model error.
Status read_normalizer(const Json& n, std::vector<NormStep>& out) {
  if (!n.is_object()) return {};
  const std::string type = n.value("type", std::string());
  NormStep step;
  if (type == "Sequence") {
    for (const auto& sub : n.at("normalizers")) {
      if (auto st = read_normalizer(sub, out); !st) return st;
    }
    return {};
  }
  if (type == "BertNormalizer") {
    // `kind` is left alone because a new step is already a Bert one.
    step.clean_text = n.value("clean_text", true);
    step.chinese = n.value("handle_chinese_chars", true);
    step.lowercase = n.value("lowercase", true);
    const auto sa = n.find("strip_accents");
    // When absent or null, accent stripping follows the lowercase setting, as BERT's uncased
    // models expect.
    step.strip_accents = (sa == n.end() || sa->is_null()) ? step.lowercase : sa->get<bool>();
  } else if (type == "Lowercase") {
    step.kind = NormStep::Kind::Lowercase;
  } else if (type == "NFD") {
    step.kind = NormStep::Kind::Nfd;
  } else if (type == "NFKC" || type == "Precompiled") {
    // A precompiled SentencePiece map is close to NFKC for the texts embedded here.
    step.kind = NormStep::Kind::Nfkc;
  } else if (type == "StripAccents") {
    step.kind = NormStep::Kind::StripAccents;
  } else if (type == "Replace") {
    step.kind = NormStep::Kind::Replace;
    const Json& pattern = n.at("pattern");
    step.to = n.at("content").get<std::string>();
    // A literal pattern fills `from`, a regular expression fills `regex`, and `normalize` tells
    // them apart by whether `regex` is set. The replacement is inserted literally in both cases.
    if (pattern.contains("String")) {
      step.from = pattern["String"].get<std::string>();
    } else {
      step.regex = compile(pattern.at("Regex").get<std::string>());
      if (!step.regex) return fail(CoreError::model("invalid Replace pattern in normalizer"));
    }
  } else if (type == "Prepend") {
    step.kind = NormStep::Kind::Prepend;
    step.to = n.at("prepend").get<std::string>();
  } else if (type == "Strip") {
    step.kind = NormStep::Kind::Strip;
    step.left = n.value("strip_left", true);
    step.right = n.value("strip_right", true);
  } else if (type == "NFC") {
    return {};  // inputs are kept as given; composition does not change these vocabularies' pieces
  } else {
    return fail(CoreError::model(fmt::format("unsupported normalizer type '{}'", type)));
  }
  out.push_back(std::move(step));
  return {};
}

// Works like `read_normalizer`: sequences are flattened in order, null adds no step, and an
// unsupported type is an error instead of a silent change in tokens.
Status read_pre_tokenizer(const Json& p, std::vector<PreStep>& out) {
  if (!p.is_object()) return {};
  const std::string type = p.value("type", std::string());
  if (type == "Sequence") {
    for (const auto& sub : p.at("pretokenizers")) {
      if (auto st = read_pre_tokenizer(sub, out); !st) return st;
    }
    return {};
  }
  PreStep step;
  // Nothing to set: a new step is already of kind Bert.
  if (type == "BertPreTokenizer") {
  } else if (type == "Whitespace") {
    step.kind = PreStep::Kind::Whitespace;
  } else if (type == "WhitespaceSplit") {
    step.kind = PreStep::Kind::WhitespaceSplit;
  } else if (type == "ByteLevel") {
    step.kind = PreStep::Kind::ByteLevel;
    step.add_prefix_space = p.value("add_prefix_space", true);
    step.use_regex = p.value("use_regex", true);
  } else if (type == "Metaspace") {
    step.kind = PreStep::Kind::Metaspace;
    step.replacement = p.value("replacement", std::string(kMetaspace));
    const std::string scheme = p.value("prepend_scheme", std::string());
    // A given `prepend_scheme` wins over `add_prefix_space`, and every scheme but "never" adds the
    // prefix.
    step.add_prefix_space = scheme.empty() ? p.value("add_prefix_space", true) : scheme != "never";
    step.split = p.value("split", true);
  } else {
    return fail(CoreError::model(fmt::format("unsupported pre-tokenizer type '{}'", type)));
  }
  out.push_back(std::move(step));
  return {};
}

}  // namespace

// Each step works on the result of the one before, so the order in the JSON matters. Within a Bert
// step the order is fixed: cleaning, spacing of ideographs, accents, then lowercase.
std::string Tokenizer::Impl::normalize(std::string_view text) const {
  std::string s(text);
  for (const auto& step : normalizers) {
    switch (step.kind) {
      case NormStep::Kind::Bert: {
        std::string out;
        out.reserve(s.size());
        for (UChar32 c : code_points(s)) {
          if (step.clean_text) {
            // U+FFFD is dropped too, so ill-formed bytes vanish when cleaning is on.
            if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
            if (is_bert_whitespace(c)) c = ' ';
          }
          if (step.chinese && is_chinese_char(c)) {
            // The spaces make each ideograph a word of its own for a pre-tokenizer that splits at
            // white space: "a中b" becomes "a 中 b".
            out += ' ';
            append_utf8(out, c);
            out += ' ';
            continue;
          }
          append_utf8(out, c);
        }
        s = std::move(out);
        if (step.strip_accents) {
          std::string stripped;
          // Decomposition has to come first: it turns "é" into "e" and U+0301, and only the mark
          // is then dropped.
          for (UChar32 c : code_points(nfd(s))) {
            if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) append_utf8(stripped, c);
          }
          s = std::move(stripped);
        }
        if (step.lowercase) s = lower(s);
        break;
      }
      case NormStep::Kind::Lowercase:
        s = lower(s);
        break;
      case NormStep::Kind::Nfd:
        s = nfd(s);
        break;
      case NormStep::Kind::Nfkc:
        s = nfkc(s);
        break;
      case NormStep::Kind::StripAccents: {
        std::string stripped;
        for (UChar32 c : code_points(s)) {
          // Unlike the Bert step, this one does not decompose and drops only nonspacing marks. A
          // precomposed "é" passes unchanged unless an NFD step ran before it.
          if ((U_GET_GC_MASK(c) & U_GC_MN_MASK) == 0) append_utf8(stripped, c);
        }
        s = std::move(stripped);
        break;
      }
      case NormStep::Kind::Replace: {
        if (!step.regex) {
          s = replace_all(s, step.from, step.to);
          break;
        }
        std::string out;
        std::size_t pos = 0;
        for (auto [b, e] : find_all(step.regex, s)) {
          // Copies the text between the last match and this one; `pos` is the end of what has been
          // dealt with, and the rest is appended after the loop.
          out.append(s, pos, b - pos);
          out += step.to;
          pos = e;
        }
        out.append(s, pos);
        s = std::move(out);
        break;
      }
      case NormStep::Kind::Prepend:
        if (!s.empty()) s = step.to + s;
        break;
      case NormStep::Kind::Strip: {
        const auto b = step.left ? s.find_first_not_of(" \t\r\n") : 0;
        // Nothing but blanks, or an empty text: there is no start to cut from, so this must be
        // settled before the length is computed.
        if (b == std::string::npos) {
          s.clear();
          break;
        }
        // If only the right side is stripped and the text is all blanks, npos + 1 wraps to 0 and
        // the result is empty, as wanted.
        const auto e = step.right ? s.find_last_not_of(" \t\r\n") + 1 : s.size();
        s = s.substr(b, e - b);
        break;
      }
    }
  }
  return s;
}

// Starts with the whole text as one word, and each step splits further the words the step before
// left.
std::vector<std::string> Tokenizer::Impl::pre_tokenize(const std::string& text) const {
  std::vector<std::string> words{text};
  for (const auto& step : pre_tokenizers) {
    std::vector<std::string> next;
    for (const auto& w : words) {
      switch (step.kind) {
        case PreStep::Kind::Bert:
        case PreStep::Kind::WhitespaceSplit:
        case PreStep::Kind::Whitespace: {
          // Whitespace separates; BERT also isolates each punctuation character, and the
          // Whitespace splitter keeps runs of word characters apart from runs of other symbols.
          std::string word;
          int kind = 0;  // Whitespace: 1 word characters, 2 other symbols
          // Ignoring an empty word means that runs of white space, or punctuation at the start,
          // produce no empty entries.
          auto flush = [&] {
            if (!word.empty()) next.push_back(word);
            word.clear();
          };
          for (UChar32 c : code_points(w)) {
            if (is_bert_whitespace(c)) {
              flush();
              continue;
            }
            if (step.kind == PreStep::Kind::Bert && is_bert_punctuation(c)) {
              flush();
              append_utf8(word, c);
              flush();
              continue;
            }
            if (step.kind == PreStep::Kind::Whitespace) {
              const bool wordish =
                  u_isalnum(c) || c == '_' || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
              // A change between the two kinds ends the word: "can't!" gives "can", "'", "t" and
              // "!". `kind` needs no reset at white space because the word has already been
              // flushed there.
              const int k = wordish ? 1 : 2;
              if (k != kind) flush();
              kind = k;
            }
            append_utf8(word, c);
          }
          flush();
          break;
        }
        case PreStep::Kind::ByteLevel: {
          std::string src = w;
          // Applies to every word handed to this step, not just the first, so after an earlier
          // splitter each word gets its space.
          if (step.add_prefix_space && !src.starts_with(' ')) src.insert(src.begin(), ' ');
          std::vector<std::pair<std::size_t, std::size_t>> spans;
          if (step.use_regex && gpt2_split) {
            spans = find_all(gpt2_split, src);
          } else {
            spans.emplace_back(0, src.size());
          }
          for (auto [b, e] : spans) {
            std::string mapped;
            // The mapping goes byte by byte, so "é" (C3 A9) becomes the two characters "Ã©".
            // ByteLevel vocabularies are spelled in these characters.
            for (std::size_t i = b; i < e; ++i)
              mapped += byte_chars()[static_cast<unsigned char>(src[i])];
            next.push_back(std::move(mapped));
          }
          break;
        }
        case PreStep::Kind::Metaspace: {
          std::string src = replace_all(w, " ", step.replacement);
          if (step.add_prefix_space && !src.starts_with(step.replacement))
            src = step.replacement + src;
          if (!step.split) {
            next.push_back(src);
            break;
          }
          // Each piece starts at a replacement character, which stays with the text after it.
          std::size_t start = 0;
          while (start < src.size()) {
            // Starting one byte on skips the mark that opens the current piece: "▁a▁b" gives "▁a"
            // and "▁b".
            std::size_t hit = src.find(step.replacement, start + 1);
            if (start == 0 && !src.starts_with(step.replacement)) hit = src.find(step.replacement);
            next.push_back(
                src.substr(start, hit == std::string::npos ? std::string::npos : hit - start));
            if (hit == std::string::npos) break;
            start = hit;
          }
          break;
        }
      }
    }
    words = std::move(next);
  }
  if (pre_tokenizers.empty() && !text.empty()) return {text};
  // Keeps empty words away from the models, which would otherwise be run on nothing.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

// Greedy longest match from the left: with "un", "##aff" and "##able" in the vocabulary,
// "unaffable" becomes those three. There is no backtracking if a later part fails.
void Tokenizer::Impl::wordpiece(std::string_view word, std::uint32_t type_id, Encoding& out) const {
  const std::string unk = unk_token.value_or("[UNK]");
  // The lookup throws if the token is missing, so it relies on the check at the end of
  // `from_json`.
  const std::uint32_t unk_id_value = vocab.at(unk);
  const std::vector<std::size_t> bounds = char_bounds(word);
  if (bounds.size() - 1 > max_chars_per_word) {
    push_token(out, unk, unk_id_value, type_id);
    return;
  }
  // Pieces are held back until the whole word is matched; if one position fails, the word becomes
  // a single unknown token and nothing of the earlier pieces may show.
  std::vector<std::pair<std::string, std::uint32_t>> pieces;
  std::size_t start = 0;
  while (start + 1 < bounds.size()) {
    std::size_t end = bounds.size() - 1;
    bool found = false;
    while (end > start) {
      std::string sub(word.substr(bounds[start], bounds[end] - bounds[start]));
      // Pieces after the first are stored in the vocabulary with the continuation prefix, so it is
      // added before the lookup.
      if (start > 0) sub = prefix + sub;
      if (const auto it = vocab.find(sub); it != vocab.end()) {
        pieces.emplace_back(sub, it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      push_token(out, unk, unk_id_value, type_id);
      return;
    }
    start = end;
  }
  for (auto& [tok, id] : pieces) push_token(out, tok, id, type_id);
}

// Starts from single characters and joins them by rank. With "b c" ranked before "a b", "abc"
// first becomes "a", "bc", and is done unless "a bc" is listed as well.
void Tokenizer::Impl::bpe(const std::string& word, std::uint32_t type_id, Encoding& out) const {
  std::vector<std::string> symbols;
  for (UChar32 c : code_points(word)) {
    symbols.emplace_back();
    append_utf8(symbols.back(), c);
  }
  // Merge the best-ranked adjacent pair, leftmost first, until no listed pair remains.
  while (symbols.size() > 1) {
    // The number of pairs serves as the mark for "none found". Only a strictly lower rank replaces
    // `best`, so the leftmost of equal pairs wins.
    std::size_t best = merge_ranks.size();
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto it = merge_ranks.find({symbols[i], symbols[i + 1]});
      if (it != merge_ranks.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (best == merge_ranks.size()) break;
    // Joining creates new neighbours, so the next round looks at all the pairs again.
    symbols[at] += symbols[at + 1];
    symbols.erase(symbols.begin() + static_cast<long>(at) + 1);
  }
  for (auto& sym : symbols) {
    if (const auto it = vocab.find(sym); it != vocab.end()) {
      push_token(out, sym, it->second, type_id);
    } else if (unk_token && vocab.contains(*unk_token)) {
      push_token(out, *unk_token, vocab.at(*unk_token), type_id);
    }
  }
}

void Tokenizer::Impl::unigram(const std::string& word, std::uint32_t type_id, Encoding& out) const {
  const std::vector<std::size_t> bounds = char_bounds(word);
  const std::size_t n = bounds.size() - 1;
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  // best[j] is the highest score of any split of the first j characters, from[j] is where its last
  // piece starts, and via[j] is that piece's id, empty for an unknown character.
  std::vector<double> best(n + 1, kNone);
  std::vector<std::size_t> from(n + 1, 0);
  std::vector<std::optional<std::uint32_t>> via(n + 1);
  best[0] = 0;
  // Viterbi over character positions: the segmentation with the highest total piece score;
  // a character no piece covers becomes the unknown piece.
  for (std::size_t i = 0; i < n; ++i) {
    if (best[i] == kNone) continue;
    bool single = false;
    for (std::size_t j = i + 1; j <= n && j - i <= max_piece_chars; ++j) {
      const auto it = vocab.find(word.substr(bounds[i], bounds[j] - bounds[i]));
      // Added tokens share `vocab` but have no score, so their ids are passed over.
      if (it == vocab.end() || it->second >= piece_scores.size()) continue;
      if (j == i + 1) single = true;
      // With "ab" at -3, "a" at -1 and "b" at -1.5, the two single pieces total -2.5 and beat
      // "ab".
      const double sc = best[i] + piece_scores[it->second];
      if (sc > best[j]) {
        best[j] = sc;
        from[j] = i;
        via[j] = it->second;
      }
    }
    // Offered only where no one-character piece fits. This makes every position reachable, so the
    // walk back from the end always has a path.
    if (!single && best[i] + unk_score > best[i + 1]) {
      best[i + 1] = best[i] + unk_score;
      from[i + 1] = i;
      via[i + 1] = std::nullopt;
    }
  }
  std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> path;
  // from[j] is less than j for each j on the path, so the walk ends at 0. It yields the pieces
  // last to first, hence the reversal.
  for (std::size_t j = n; j > 0; j = from[j]) path.emplace_back(j, via[j]);
  std::reverse(path.begin(), path.end());
  std::size_t start = 0;
  bool last_unknown = false;
  for (const auto& [end, id] : path) {
    const std::string piece = word.substr(bounds[start], bounds[end] - bounds[start]);
    start = end;
    if (id) {
      push_token(out, piece, *id, type_id);
      last_unknown = false;
    } else if (!last_unknown && unk_id) {  // consecutive unknown characters fuse into one
      push_token(out, unk_token.value_or("<unk>"), *unk_id, type_id);
      last_unknown = true;
    }
  }
}

void Tokenizer::Impl::tokenize_word(const std::string& word, std::uint32_t type_id,
                                    Encoding& out) const {
  switch (model) {
    case Model::WordPiece:
      wordpiece(word, type_id, out);
      break;
    case Model::Bpe:
      bpe(word, type_id, out);
      break;
    case Model::Unigram:
      unigram(word, type_id, out);
      break;
  }
}

// Required keys are read with `at`, whose exception becomes a model error below. The model's
// vocabulary must be read before the added tokens, because an id that is already there is kept.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  Tokenizer t;
  auto impl = std::make_shared<Impl>();
  try {
    const Json j = Json::parse(json_text.begin(), json_text.end());
    const Json& model = j.at("model");
    const std::string type = model.value("type", std::string("WordPiece"));
    if (type == "WordPiece") {
      impl->model = Impl::Model::WordPiece;
      for (const auto& [token, id] : model.at("vocab").items()) impl->vocab[token] = as_u32(id);
      impl->unk_token = model.value("unk_token", std::string("[UNK]"));
      if (model.contains("continuing_subword_prefix") &&
          model["continuing_subword_prefix"].is_string()) {
        impl->prefix = model["continuing_subword_prefix"].get<std::string>();
      }
      if (model.contains("max_input_chars_per_word") &&
          model["max_input_chars_per_word"].is_number_unsigned()) {
        impl->max_chars_per_word = model["max_input_chars_per_word"].get<std::size_t>();
      }
    } else if (type == "BPE") {
      impl->model = Impl::Model::Bpe;
      for (const auto& [token, id] : model.at("vocab").items()) impl->vocab[token] = as_u32(id);
      if (model.contains("unk_token") && model["unk_token"].is_string()) {
        impl->unk_token = model["unk_token"].get<std::string>();
      }
      std::size_t rank = 0;
      for (const auto& m : model.at("merges")) {
        std::pair<std::string, std::string> key;
        // Merges come either as one string, "a b", or as an array of two. A string without a space
        // is skipped and uses up no rank.
        if (m.is_string()) {
          const std::string text = m.get<std::string>();
          const auto space = text.find(' ');
          if (space == std::string::npos) continue;
          key = {text.substr(0, space), text.substr(space + 1)};
        } else {
          key = {m.at(0).get<std::string>(), m.at(1).get<std::string>()};
        }
        impl->merge_ranks.emplace(std::move(key), rank++);
      }
    } else if (type == "Unigram") {
      impl->model = Impl::Model::Unigram;
      std::uint32_t id = 0;
      // The vocabulary is a list and a piece's id is its position. For a repeated piece the first
      // id stays, but its score is still stored, so that positions and ids keep matching.
      for (const auto& entry : model.at("vocab")) {
        const std::string piece = entry.at(0).get<std::string>();
        impl->vocab.emplace(piece, id);
        impl->piece_scores.push_back(entry.at(1).get<double>());
        impl->max_piece_chars = std::max(impl->max_piece_chars, code_points(piece).size());
        ++id;
      }
      double min_score = 0;
      for (double sc : impl->piece_scores) min_score = std::min(min_score, sc);
      // Keeps an unknown character worse than any listed piece: a lowest score of -14.5 gives
      // -24.5.
      impl->unk_score = min_score - 10.0;
      if (model.contains("unk_id") && model["unk_id"].is_number_unsigned()) {
        impl->unk_id = model["unk_id"].get<std::uint32_t>();
        // The JSON names the unknown token by id only; its text is looked up before added tokens
        // join the vocabulary.
        for (const auto& [piece, pid] : impl->vocab) {
          if (pid == *impl->unk_id) impl->unk_token = piece;
        }
      }
    } else {
      return fail(CoreError::model(fmt::format("unsupported tokenizer model type '{}'", type)));
    }
    if (const auto it = j.find("normalizer"); it != j.end()) {
      if (auto st = read_normalizer(*it, impl->normalizers); !st) return fail(st.error());
    }
    if (const auto it = j.find("pre_tokenizer"); it != j.end()) {
      if (auto st = read_pre_tokenizer(*it, impl->pre_tokenizers); !st) return fail(st.error());
    }
    impl->gpt2_split = compile(kGpt2Split);
    if (const auto it = j.find("added_tokens"); it != j.end() && it->is_array()) {
      for (const auto& a : *it) {
        impl->added_tokens.push_back({a.at("content").get<std::string>(), as_u32(a.at("id"))});
        // If the model already lists the token, `token_to_id` goes on giving the model's id, while
        // a match in raw text uses the id stored in `added_tokens`.
        impl->vocab.emplace(a.at("content").get<std::string>(), as_u32(a.at("id")));
      }
      // Longest first, so that a longer token wins over a shorter one at the same place.
      std::stable_sort(impl->added_tokens.begin(), impl->added_tokens.end(),
                       [](const Impl::AddedToken& x, const Impl::AddedToken& y) {
                         return x.content.size() > y.content.size();
                       });
    }
    if (const auto it = j.find("post_processor"); it != j.end() && it->is_object()) {
      const Json& p = *it;
      const std::string ptype = p.value("type", std::string());
      if (ptype == "TemplateProcessing") {
        auto read_template = [](const Json& arr) {
          std::vector<Impl::TemplatePiece> out;
          for (const auto& piece : arr) {
            Impl::TemplatePiece tp;
            if (piece.contains("SpecialToken")) {
              tp.is_special = true;
              tp.special = piece["SpecialToken"].at("id").get<std::string>();
              tp.type_id = as_u32(piece["SpecialToken"].value("type_id", Json(0)));
            } else {
              const Json& sq = piece.at("Sequence");
              // Any sequence name other than "B" is taken as the first sequence.
              tp.sequence = sq.at("id").get<std::string>() == "B" ? 1 : 0;
              tp.type_id = as_u32(sq.value("type_id", Json(0)));
            }
            out.push_back(tp);
          }
          return out;
        };
        impl->single = read_template(p.at("single"));
        impl->pair = read_template(p.at("pair"));
        for (const auto& [name, spec] : p.at("special_tokens").items()) {
          std::vector<std::uint32_t> ids;
          for (const auto& id : spec.at("ids")) ids.push_back(as_u32(id));
          impl->special_ids[name] = ids;
        }
      } else if (ptype == "BertProcessing" || ptype == "RobertaProcessing") {
        const std::string cls = p.at("cls").at(0).get<std::string>();
        const std::string sep = p.at("sep").at(0).get<std::string>();
        impl->special_ids[cls] = {as_u32(p.at("cls").at(1))};
        impl->special_ids[sep] = {as_u32(p.at("sep").at(1))};
        // The fields are special or not, sequence, name and type id: the classifier token, the
        // text, the separator.
        impl->single = {{true, 0, cls, 0}, {false, 0, "", 0}, {true, 0, sep, 0}};
        if (ptype == "BertProcessing") {
          // Gives cls A sep B sep, with type id 1 from B onwards.
          impl->pair = {{true, 0, cls, 0},
                        {false, 0, "", 0},
                        {true, 0, sep, 0},
                        {false, 1, "", 1},
                        {true, 0, sep, 1}};
        } else {
          // This layout puts two separators between the texts and keeps type id 0 throughout.
          impl->pair = {{true, 0, cls, 0}, {false, 0, "", 0}, {true, 0, sep, 0},
                        {true, 0, sep, 0}, {false, 1, "", 0}, {true, 0, sep, 0}};
        }
      } else if (ptype != "ByteLevel") {
        return fail(CoreError::model(fmt::format("unsupported post-processor type '{}'", ptype)));
      }
    }
    if (const auto it = j.find("truncation"); it != j.end() && it->is_object()) {
      t.truncation_ = TruncationParams{it->value("max_length", std::size_t{512})};
    }
    if (const auto it = j.find("padding"); it != j.end() && it->is_object()) {
      PaddingParams pp;
      const Json& strategy = it->at("strategy");
      // Any strategy other than a fixed length leaves `fixed_length` unset, and `pad` then uses
      // the longest encoding of the batch.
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
  // Checked after the added tokens are in, because they may be what supplies the unknown token.
  // `wordpiece` depends on this.
  if (impl->model == Impl::Model::WordPiece && !impl->vocab.contains(*impl->unk_token)) {
    return fail(CoreError::model(
        fmt::format("unknown token '{}' is not in the vocabulary", *impl->unk_token)));
  }
  t.impl_ = std::move(impl);
  return t;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(const std::string& token) const {
  const auto it = impl_->vocab.find(token);
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

// For "hi[SEP]yo" with "[SEP]" as an added token, "hi" goes through the model, "[SEP]" gets its
// stored id directly, and "yo" goes through the model as a separate span.
Encoding Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id) const {
  Encoding out;
  // Added tokens are matched in the raw text first; the spans between them go through the
  // normaliser, the pre-tokeniser and the model.
  auto encode_span = [&](std::string_view span) {
    if (span.empty()) return;
    for (const auto& word : impl_->pre_tokenize(impl_->normalize(span))) {
      impl_->tokenize_word(word, type_id, out);
    }
  };
  std::size_t pos = 0;
  std::size_t span_start = 0;
  while (pos < text.size()) {
    const Impl::AddedToken* hit = nullptr;
    // The list is sorted longest first, so the first hit is the longest token at this place.
    for (const auto& a : impl_->added_tokens) {
      if (!a.content.empty() && text.substr(pos).starts_with(a.content)) {
        hit = &a;
        break;
      }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    // The text before the hit has to be encoded first, to keep the tokens in the order of the
    // text.
    encode_span(text.substr(span_start, pos - span_start));
    push_token(out, hit->content, hit->id, type_id);
    pos += hit->content.size();
    span_start = pos;
  }
  encode_span(text.substr(span_start));
  return out;
}

// Names without ids count as 0, matching `post_process`, which leaves them out.
std::size_t Tokenizer::added_special_count(bool pair) const {
  std::size_t n = 0;
  for (const auto& p : pair ? impl_->pair : impl_->single) {
    if (!p.is_special) continue;
    const auto it = impl_->special_ids.find(p.special);
    n += it == impl_->special_ids.end() ? 0 : it->second.size();
  }
  return n;
}

namespace {

// Cuts from the right, in all four vectors alike.
void truncate_to(Encoding& e, std::size_t n) {
  if (e.ids.size() <= n) return;
  e.ids.resize(n);
  e.type_ids.resize(n);
  e.attention_mask.resize(n);
  e.tokens.resize(n);
}

}  // namespace

// Truncation comes before the special tokens are placed, so that these are not cut off. The
// encodings are taken by value because they are shortened in place.
Encoding Tokenizer::post_process(Encoding a, std::optional<Encoding> b, bool add_special) const {
  if (truncation_) {
    const std::size_t added = add_special ? added_special_count(b.has_value()) : 0;
    // Room for the special tokens is set aside first: a limit of 512 with two of them leaves 510.
    // If they alone exceed the limit, the texts get 0 and not a wrapped-around number.
    const std::size_t max = truncation_->max_length > added ? truncation_->max_length - added : 0;
    if (!b) {
      truncate_to(a, max);
    } else if (a.ids.size() + b->ids.size() > max) {
      // Longest first: the longer side gives up tokens until both fit.
      std::size_t n1 = a.ids.size();
      std::size_t n2 = b->ids.size();
      const bool swap = n1 > n2;
      if (swap) std::swap(n1, n2);
      // From here n1 is the shorter side. With 10 and 300 tokens and room for 100, the longer is
      // cut to 90. With 200 and 300 and room for 101, both are too long, so the next step splits
      // the room into 50 and 51.
      n2 = n1 > max ? n1 : std::max(n1, max - n1);
      if (n1 + n2 > max) {
        n1 = max / 2;
        n2 = n1 + max % 2;
      }
      // Undoes the exchange so that each length goes back to its own side.
      if (swap) std::swap(n1, n2);
      truncate_to(a, n1);
      truncate_to(*b, n2);
    }
  }
  // Without a template or without special tokens, a second text is simply appended to the first
  // with type id 1.
  if (!add_special || (b ? impl_->pair.empty() : impl_->single.empty())) {
    if (b) {
      for (std::size_t i = 0; i < b->ids.size(); ++i) push_token(a, b->tokens[i], b->ids[i], 1);
    }
    return a;
  }
  Encoding out;
  for (const auto& piece : b ? impl_->pair : impl_->single) {
    if (piece.is_special) {
      const auto it = impl_->special_ids.find(piece.special);
      if (it == impl_->special_ids.end()) continue;
      // The template's type id is used for each id the name stands for.
      for (auto id : it->second) push_token(out, piece.special, id, piece.type_id);
      continue;
    }
    const Encoding& src = piece.sequence == 0 ? a : *b;
    for (std::size_t i = 0; i < src.ids.size(); ++i) {
      push_token(out, src.tokens[i], src.ids[i], piece.type_id);
    }
  }
  return out;
}

// A single encoding is not padded; only the batch calls do that.
Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return post_process(encode_sequence(text, 0), std::nullopt, add_special_tokens);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view a, std::string_view b,
                                        bool add_special_tokens) const {
  return post_process(encode_sequence(a, 0), encode_sequence(b, 1), add_special_tokens);
}

// Fills up on the right and never shortens: lengths 3 and 5 both become 5, while an encoding
// already longer than a fixed length stays as it is. Mask 0 marks the filler.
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
  // Has to wait for the whole batch, because the target may be the longest encoding in it.
  pad(batch);
  return batch;
}

Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(
    std::string_view query, const std::vector<std::string>& documents,
    bool add_special_tokens) const {
  // The query is the same in every pair, so it is encoded once.
  const Encoding first = encode_sequence(query, 0);
  std::vector<Encoding> batch;
  batch.reserve(documents.size());
  for (const auto& d : documents) {
    // `first` is copied into each call, since truncation may cut the query differently for each
    // document.
    batch.push_back(post_process(first, encode_sequence(d, 1), add_special_tokens));
  }
  pad(batch);
  return batch;
}

}  // namespace zorv::models
