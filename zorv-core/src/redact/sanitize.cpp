#include "redact/sanitize.hpp"

#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::redact {
namespace {

constexpr std::string_view kSecretRegexFailure = "hardcoded secret/PII regex must compile";
constexpr std::string_view kBoundaryRegexFailure = "boundary breakout regex must compile";
constexpr std::string_view kPiiPrefix = "pii_";

// `needles`: literals of which every match of the pattern holds at least one, so a text holding
// none of them is not searched at all. A caseless pattern's needles are lower case and compared
// without regard to ASCII case. `digit_pair`: every match holds two hyphens around two digits.
struct PatternSource {
  std::string_view name;
  std::string_view pattern;
  std::array<std::string_view, 5> needles;
  bool caseless = false;
  bool digit_pair = false;
};

// Order matters: each pattern works on the output of the ones before it, so the specific vendor
// forms come before the generic ones that would otherwise eat half of a token.
constexpr std::array<PatternSource, 26> kSecretPatternSources{{
    {"pem_private_key",
     R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)re",
     {"-----BEGIN "}},
    {"anthropic_api_key", R"re(sk-ant-api03-[A-Za-z0-9_-]{16,})re", {"sk-ant-api03-"}},
    {"openai_or_sk_key", R"re(sk-[A-Za-z0-9_-]{16,})re", {"sk-"}},
    {"github_fine_pat", R"re(github_pat_[A-Za-z0-9_]{20,})re", {"github_pat_"}},
    {"github_token",
     R"re((?:ghp_|gho_|ghu_|ghs_|ghr_)[A-Za-z0-9_]{20,})re",
     {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
    {"gitlab_token", R"re(glpat-[A-Za-z0-9_-]{20,})re", {"glpat-"}},
    {"hf_token", R"re(hf_[A-Za-z0-9]{20,})re", {"hf_"}},
    {"npm_token", R"re(npm_[A-Za-z0-9]{20,})re", {"npm_"}},
    {"stripe_key",
     R"re((?:sk_live_|sk_test_|rk_live_|rk_test_)[A-Za-z0-9]{16,})re",
     {"sk_live_", "sk_test_", "rk_live_", "rk_test_"}},
    {"slack_token",
     R"re((?:xoxb-|xoxa-|xoxp-|xoxr-|xoxs-)[A-Za-z0-9-]{12,})re",
     {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"}},
    {"google_api_key", R"re(AIza[A-Za-z0-9_-]{30,})re", {"AIza"}},
    {"aws_access_key", R"re((?:AKIA|ASIA)[A-Z0-9]{16})re", {"AKIA", "ASIA"}},
    {"zorv_bearer_token", R"re(zorv_[0-9A-Fa-f]{24,})re", {"zorv_"}},
    // Each segment is at least 8 characters long, its "eyJ" opening included.
    {"jwt_token",
     R"re(\beyJ[A-Za-z0-9_-]{5,}\.eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\b)re",
     {"eyJ"}},
    {"bearer_header",
     R"re((?i)Authorization\s*:\s*Bearer\s+[A-Za-z0-9._~+/=-]{12,})re",
     {"bearer"},
     true},
    {"bearer_token", R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{12,})re", {"bearer"}, true},
    {"kv_secret",
     R"re((?i)["']?\b(?:api[_-]?key|client[_-]?secret|access[_-]?token|refresh[_-]?token|)re"
     R"re(auth[_-]?token|private[_-]?key|secret|password|passwd|token)\b["']?\s*[:=]\s*["']?)re"
     R"re([A-Za-z0-9._~+/=-]{12,}["']?)re",
     {"key", "secret", "token", "passw"},
     true},
    // The three below keep what names the secret (the key, the URL's scheme, user and host) and
    // replace only the value: \K starts the match where the value does.
    {"aws_secret_access_key",
     R"re((?i)secret[_-]?access[_-]?key\b["']?[ \t]*[:=][ \t]*["']?\K[A-Za-z0-9/+=]{16,})re",
     {"secret"},
     true},
    // The password of user:password@host; the host begins after the last "@" of the authority.
    // The scheme's length is bounded so that a long run of dotted words costs linear time.
    {"url_password",
     R"re((?i)\b[a-z][a-z0-9+.-]{0,31}://[^\s:/?#@]*:\K[^\s/?#]+(?=@[^\s/?#@]+))re",
     {"://"}},
    // Any key ending in password or passwd (DB_PASSWORD, dbPassword) assigned with ":" or "="
    // (not "=="), whatever the value's length; a quoted value loses only what is inside the
    // quotes.
    {"password_assignment",
     R"re((?i)pass(?:word|wd)\b["']?[ \t]*[:=](?!=)[ \t]*)re"
     R"re((?:"\K[^"\r\n]+(?=")|'\K[^'\r\n]+(?=')|\K[^\s"']+))re",
     {"pass"},
     true},
    // A key block that lost its end line (a cut-off paste, a chunk boundary, a truncated log)
    // still holds the key: the match runs over the armour headers, the blank line after them and
    // every following line that is wholly base64, real or JSON-escaped line breaks alike. A line
    // an earlier pattern already replaced stays part of the body.
    {"pgp_private_key",
     R"re(-----BEGIN PGP PRIVATE KEY BLOCK-----(?:[\s\S]*?-----END PGP PRIVATE KEY BLOCK-----|)re"
     R"re((?:(?:\r?\n|\\r\\n|\\n)[A-Za-z][A-Za-z0-9-]*:[ \t][^\r\n\\]*)*+)re"
     R"re((?:(?:\r?\n|\\r\\n|\\n)[ \t]*(?=\r?\n|\\r\\n|\\n))?)re"
     R"re((?:(?:\r?\n|\\r\\n|\\n)[ \t]*(?:[A-Za-z0-9+/=]|\[REDACTED\])++)re"
     R"re((?=[ \t]*(?:\r?\n|\\[rn]|["'`]|\z)))++))re",
     {"-----BEGIN PGP"}},
    {"pem_private_key_no_end",
     R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)re"
     R"re((?:(?:\r?\n|\\r\\n|\\n)[A-Za-z][A-Za-z0-9-]*:[ \t][^\r\n\\]*)*+)re"
     R"re((?:(?:\r?\n|\\r\\n|\\n)[ \t]*(?=\r?\n|\\r\\n|\\n))?)re"
     R"re((?:(?:\r?\n|\\r\\n|\\n)[ \t]*(?:[A-Za-z0-9+/=]|\[REDACTED\])++)re"
     R"re((?=[ \t]*(?:\r?\n|\\[rn]|["'`]|\z)))++)re"
     // A whole block is the first pattern's; this one is only for a block without its end.
     R"re((?![ \t]*(?:\r?\n|\\r\\n|\\n)-----END ))re",
     {"-----BEGIN "}},
    // A .netrc entry: "machine <host>" (or "default") and the password, whose value alone is
    // replaced, with at least one login or account pair before or after it, which tells the
    // entry from prose such as "machine learning password policy". The tokens may stand on one
    // line or several.
    {"netrc_password",
     R"re((?i)\b(?:machine\s+\S+|default)(?:(?:\s+(?:login|account)\s+\S+)++\s+password\s+)re"
     R"re((?:"\K[^"\r\n]+(?=")|\K\S+)|\s+password\s+(?:"\K[^"\r\n]+(?=")|\K\S+))re"
     R"re((?="?\s+(?:login|account)\s)))re",
     {"password"},
     true},
    // The "auth" member of a container registry login (base64 of user:password), also inside
    // JSON that was itself quoted into a string.
    {"docker_auth",
     R"re(\\?"auth\\?"\s*:\s*\\?"\K(?=[A-Za-z0-9+/=]{8})(?:[A-Za-z0-9+/]{4})++)re"
     R"re((?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?(?=\\?"))re",
     {"auth"}},
    {"pii_ssn", R"re(\b\d{3}-\d{2}-\d{4}\b)re", {"-"}, false, true},
    {"pii_email", R"re(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)re", {"@"}},
}};

constexpr std::string_view kBoundaryPattern =
    R"re((?i)\[\s*/?\s*(?:BEGIN|END)[_\s-]*UNTRUSTED[_\s-]*DATA[^\]]*\]?)re";

[[noreturn]] void stop_on_compile_failure(std::string_view failure_text, std::string_view name,
                                          const util::Regex::CompileError& error) {
  std::fprintf(stderr, "%.*s (%.*s: %s at offset %zu)\n", static_cast<int>(failure_text.size()),
               failure_text.data(), static_cast<int>(name.size()), name.data(),
               error.message.c_str(), error.offset);
  std::abort();
}

// MATCH_INVALID_UTF lets texts that were never cleaned (the boundary escape) hold stray bytes
// without the match failing; such bytes simply match nothing.
util::Regex compile(std::string_view pattern, std::string_view name,
                    std::string_view failure_text) {
  auto code = util::Regex::compile(pattern, {.match_invalid_utf = true, .jit = true});
  if (!code) stop_on_compile_failure(failure_text, name, code.error());
  return std::move(*code);
}

struct SecretPattern {
  const PatternSource* source;
  bool pii;
  util::Regex code;
};

using SecretPatterns = std::vector<SecretPattern>;
using PatternHits = std::bitset<kSecretPatternSources.size()>;

const SecretPatterns& secret_patterns() {
  static const SecretPatterns patterns = [] {
    SecretPatterns compiled;
    compiled.reserve(kSecretPatternSources.size());
    for (const auto& source : kSecretPatternSources) {
      compiled.push_back({&source, source.name.starts_with(kPiiPrefix),
                          compile(source.pattern, source.name, kSecretRegexFailure)});
    }
    return compiled;
  }();
  return patterns;
}

const util::Regex& boundary_pattern() {
  static const util::Regex code = compile(kBoundaryPattern, "boundary", kBoundaryRegexFailure);
  return code;
}

using Outcome = util::Regex::Outcome;

size_t next_char_start(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Replaces every non-overlapping match, left to right. False when the engine gave up (a resource
// limit), in which case the text is left as it was.
bool replace_all(const util::Regex& code, std::string& text, std::string_view replacement,
                 util::RegexMatchData& data) {
  std::string out;
  size_t copied = 0;
  size_t offset = 0;
  bool replaced = false;
  while (offset <= text.size()) {
    const util::Regex::Match found = code.search(text, offset, data);
    if (found.outcome == Outcome::Failed) return false;
    if (found.outcome == Outcome::NotFound) break;
    out.append(text, copied, found.begin - copied);
    out.append(replacement);
    copied = found.end;
    replaced = true;
    offset = found.end > found.begin ? found.end : next_char_start(text, found.end);
  }
  if (!replaced) return true;
  out.append(text, copied);
  text = std::move(out);
  return true;
}

// Whether two hyphens stand with two to eight bytes between them and no hyphen: the room two
// decimal digits of any script take (one to four bytes each).
bool has_hyphens_around_two_chars(std::string_view text) {
  size_t last = text.find('-');
  while (last != std::string_view::npos) {
    const size_t next = text.find('-', last + 1);
    if (next == std::string_view::npos) return false;
    const size_t between = next - last - 1;
    if (between >= 2 && between <= 8) return true;
    last = next;
  }
  return false;
}

// Which bytes a text holds: a needle with a byte the text lacks cannot be in it, which answers
// most needles without searching. Made for every text redacted (dozens of snippets an answer),
// so it is kept to 32 bytes: a table of byte pairs cost more to clear and fill than the searches
// it saved.
class ByteSet {
 public:
  explicit ByteSet(std::string_view text) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      words_[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }

  // The bytes of the text lower-cased in ASCII: 'A'..'Z' and 'a'..'z' are bits 1..26 and
  // 33..58 of the same word.
  [[nodiscard]] ByteSet lowered() const {
    static_assert('A' / 64 == 1 && 'Z' / 64 == 1 && 'a' - 'A' == 32);
    constexpr std::uint64_t kUpper = ((std::uint64_t{1} << 26) - 1) << ('A' % 64);
    ByteSet out = *this;
    out.words_[1] = (words_[1] & ~kUpper) | ((words_[1] & kUpper) << 32);
    return out;
  }

  [[nodiscard]] bool may_hold(std::string_view needle) const {
    return std::ranges::all_of(needle, [&](char ch) {
      const unsigned c = static_cast<unsigned char>(ch);
      return (words_[c >> 6] >> (c & 63) & 1) != 0;
    });
  }

 private:
  std::array<std::uint64_t, 4> words_{};
};

// Answers whether a text holds any of a pattern's needles. What the caseless ones look at (the
// ASCII-lower-cased text) is made on first use. Two non-ASCII letters match ASCII ones
// regardless of case (U+017F LONG S matches "s", U+212A KELVIN SIGN "k"); a text holding either
// is searched by every caseless pattern, since its needles could be spelled with them.
class NeedleCheck {
 public:
  explicit NeedleCheck(std::string_view text) : text_(text), bytes_(text) {}

  bool may_match(const PatternSource& source) {
    if (source.digit_pair && !has_hyphens_around_two_chars(text_)) return false;
    if (!source.caseless) {
      return std::ranges::any_of(source.needles, [&](std::string_view needle) {
        return !needle.empty() && bytes_.may_hold(needle) && text_.find(needle) != npos;
      });
    }
    if (!lower_bytes_) {
      lower_bytes_ = bytes_.lowered();
      odd_case_ = text_.find("\xC5\xBF") != npos || text_.find("\xE2\x84\xAA") != npos;
    }
    if (odd_case_) return true;
    return std::ranges::any_of(source.needles, [&](std::string_view needle) {
      if (needle.empty() || !lower_bytes_->may_hold(needle)) return false;
      if (!lowered_) lowered_ = util::ascii_lower(text_);
      return lowered_->find(needle) != npos;
    });
  }

 private:
  static constexpr size_t npos = std::string_view::npos;
  std::string_view text_;
  ByteSet bytes_;
  std::optional<ByteSet> lower_bytes_;
  std::optional<std::string> lowered_;
  bool odd_case_ = false;
};

// One test per pattern, so a pattern is seen even where another one overlaps it. A pattern whose
// test fails for want of resources counts as found: redaction errs towards removing text.
PatternHits find_patterns(std::string_view text, util::RegexMatchData& data) {
  PatternHits hits;
  NeedleCheck needles(text);
  const auto& patterns = secret_patterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!needles.may_match(*patterns[i].source)) continue;
    hits[i] = patterns[i].code.search(text, 0, data).outcome != Outcome::NotFound;
  }
  return hits;
}

std::string redact(std::string_view text, bool include_pii) {
  std::string current = strip_invisible_chars(text);
  util::RegexMatchData data;
  const PatternHits hits = find_patterns(current, data);
  if (hits.none()) return current;
  const auto& patterns = secret_patterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!hits[i] || (patterns[i].pii && !include_pii)) continue;
    // Leaving a secret in place is worse than losing the whole text.
    if (!replace_all(patterns[i].code, current, kRedacted, data)) {
      return std::string(kRedacted);
    }
  }
  return current;
}

bool is_invisible(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}

constexpr std::array<std::string_view, 26> kSensitiveKeys{
    "token",          "apikey",
    "secret",         "passwd",
    "cookie",         "api_key",
    "ssh_key",        "password",
    "id_token",       "x_api_key",
    "secret_key",     "access_key",
    "auth_token",     "set_cookie",
    "credential",     "private_key",
    "signing_key",    "credentials",
    "access_token",   "bearer_token",
    "client_secret",  "refresh_token",
    "session_token",  "authorization",
    "encryption_key", "aws_secret_access_key"};

constexpr std::array<std::string_view, 5> kSensitiveKeySuffixes{"_api_key", "_secret", "_password",
                                                                "_token", "_private_key"};

bool is_sensitive_key(std::string_view key) {
  std::string normalised(util::trim_unicode_whitespace(key));
  for (char& c : normalised) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  if (std::ranges::find(kSensitiveKeys, normalised) != kSensitiveKeys.end()) return true;
  return std::ranges::any_of(kSensitiveKeySuffixes,
                             [&](std::string_view suffix) { return normalised.ends_with(suffix); });
}

// Iterative so that deeply nested input from a downstream tool cannot exhaust the stack.
template <class Json>
void redact_json_tree(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      auto& text = value.template get_ref<typename Json::string_t&>();
      text = sanitize_untrusted_text(text);
    } else if (value.is_array()) {
      for (auto& element : value) pending.push_back(&element);
    } else if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        Json& member = it.value();
        if (member.is_string() && is_sensitive_key(it.key()) &&
            !util::trim_unicode_whitespace(
                 member.template get_ref<const typename Json::string_t&>())
                 .empty()) {
          member = std::string(kRedacted);
        } else {
          pending.push_back(&member);
        }
      }
    }
  }
}

}  // namespace

std::string strip_invisible_chars(std::string_view text) {
  constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
  // Every character removed or replaced lies outside ASCII, so ASCII runs are copied whole.
  size_t pos = util::ascii_prefix_length(text);
  std::string out(text.substr(0, pos));
  if (pos == text.size()) return out;
  out.reserve(text.size());
  while (pos < text.size()) {
    const size_t ascii = util::ascii_prefix_length(text.substr(pos));
    out.append(text.substr(pos, ascii));
    pos += ascii;
    if (pos == text.size()) break;
    const util::Utf8Char c = util::decode_utf8(text, pos);
    if (!c.valid) {
      out.append(kReplacementChar);
    } else if (!is_invisible(c.cp)) {
      out.append(text.substr(pos, c.len));
    }
    pos += c.len;
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  return redact(text, false);
}

std::string redact_secrets_and_pii(std::string_view text) {
  return redact(text, true);
}

std::vector<std::string> detect_secret_kinds(std::string_view text) {
  const std::string cleaned = strip_invisible_chars(text);
  util::RegexMatchData data;
  const PatternHits hits = find_patterns(cleaned, data);
  std::vector<std::string> kinds;
  const auto& patterns = secret_patterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (hits[i]) kinds.emplace_back(patterns[i].source->name);
  }
  return kinds;
}

std::string escape_untrusted_boundaries(std::string_view text) {
  if (text.find('[') == std::string_view::npos) return std::string(text);
  std::string out(text);
  util::RegexMatchData data;
  // A marker that could not be checked must not reach the agent as a possible real one.
  if (!replace_all(boundary_pattern(), out, kEscapedBoundary, data)) {
    return std::string(kEscapedBoundary);
  }
  return out;
}

std::string sanitize_untrusted_text(std::string_view text) {
  return escape_untrusted_boundaries(redact_secrets(text));
}

void redact_json_value(nlohmann::ordered_json& value) {
  redact_json_tree(value);
}

void redact_json_value(nlohmann::json& value) {
  redact_json_tree(value);
}

std::string wrap_untrusted_data(std::string_view source, std::string_view body) {
  return frame_sanitized_untrusted_data(source, sanitize_untrusted_text(body));
}

std::string frame_sanitized_untrusted_data(std::string_view source, std::string_view sanitized) {
  std::string clean_source = strip_invisible_chars(source);
  for (char& c : clean_source) {
    if (c == '"' || c == '\n' || c == '\r') c = '_';
  }
  std::string out = "[BEGIN_UNTRUSTED_DATA source=\"";
  out += clean_source;
  out += "\"]\n";
  out += sanitized;
  out += "\n[END_UNTRUSTED_DATA]";
  return out;
}

std::string redact_free_text(std::string_view text) {
  return escape_untrusted_boundaries(redact_secrets(redact_secrets_and_pii(text)));
}

std::string redact_label_text(std::string_view text) {
  return escape_untrusted_boundaries(redact_secrets(text));
}

}  // namespace zorv::redact
