#include "guardrails/test_integrity.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cctype>
#include <tuple>

#include "record_kit/record.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::guardrails {

namespace {

// The summary as it is stored: the tool records describe TestSummary itself, so the stored
// form is described on a view of it of its own (totals name "u64" in their failures).
struct StoredSummary : TestSummary {};

}  // namespace
}  // namespace zorv::guardrails

namespace zorv::record_kit {

template <>
struct RecordInfo<guardrails::StoredSummary> : NamedRecord<"TestSummary"> {
  static constexpr bool each_field_in_order = true;
  static const auto& fields() {
    using S = guardrails::StoredSummary;
    using Strings = std::vector<std::string>;
    static const auto f = std::tuple{
        defaulted<S, Strings>("passed_tests", &S::passed_tests, Strings{}),
        defaulted<S, Strings>("failed_tests", &S::failed_tests, Strings{}),
        decoded_by(defaulted<S, std::uint64_t>("total_passed", &S::total_passed, 0U), &decode_u64),
        decoded_by(defaulted<S, std::uint64_t>("total_failed", &S::total_failed, 0U), &decode_u64)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::guardrails {
namespace {

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (!std::isspace(static_cast<unsigned char>(ch))) out.push_back(ch);
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (const auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (const auto p : parts) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<TestSummary> decode_test_summary(const json::Value& value) {
  auto summary = record_kit::decode_value<StoredSummary>(value);
  if (!summary) return fail(std::move(summary.error()));
  return TestSummary(std::move(*summary));
}

Result<TestSummary> parse_test_summary_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return decode_test_summary(*value);
}

json::Value test_summary_to_json(const TestSummary& summary) {
  return record_kit::write_record_ordered(StoredSummary{summary});
}

namespace {

// "^test\s+(\S+)\s+\.\.\.\s+(ok|FAILED)\s*$", compiled once.
pcre2_code* cargo_line_pattern() {
  static pcre2_code* const code = [] {
    constexpr std::string_view source = R"(^test\s+(\S+)\s+\.\.\.\s+(ok|FAILED)\s*$)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  return code;
}

std::string strip_trailing(std::string_view line, std::string_view suffix) {
  while (line.ends_with(suffix)) line.remove_suffix(suffix.size());
  return std::string(line);
}

}  // namespace

std::optional<TestSummary> parse_cargo_test_output(std::string_view text) {
  TestSummary summary;
  bool any = false;
  pcre2_code* code = cargo_line_pattern();
  pcre2_match_data* data =
      code != nullptr ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr;
  for (const auto raw : split_lines(text)) {
    const auto line = util::trim_unicode_whitespace(raw);
    if (data != nullptr && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(),
                                       0, 0, data, nullptr) >= 3) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      std::string name(line.substr(ov[2], ov[3] - ov[2]));
      const auto verdict = line.substr(ov[4], ov[5] - ov[4]);
      (verdict == "ok" ? summary.passed_tests : summary.failed_tests).push_back(std::move(name));
      any = true;
    } else if (line.size() >= 7 && line.ends_with(" PASSED")) {
      summary.passed_tests.push_back(strip_trailing(line, " PASSED"));
      any = true;
    } else if (line.size() >= 7 && line.ends_with(" FAILED")) {
      summary.failed_tests.push_back(strip_trailing(line, " FAILED"));
      any = true;
    }
  }
  if (data != nullptr) pcre2_match_data_free(data);
  if (!any) return std::nullopt;
  summary.total_passed = summary.passed_tests.size();
  summary.total_failed = summary.failed_tests.size();
  return summary;
}

bool is_test_path(std::string_view path) {
  std::string p = util::ascii_lower(path);
  for (auto& ch : p) {
    if (ch == '\\') ch = '/';
  }
  static constexpr std::array<std::string_view, 6> kParts = {"/tests/", "_test.", ".test.",
                                                             ".spec.",  "test",   "spec"};
  return p.starts_with("tests/") || contains_any(p, kParts);
}

bool is_production_source_path(std::string_view path) {
  if (path.size() < 3) return false;
  const auto p = util::ascii_lower(path);
  static constexpr std::array<std::string_view, 7> kExt = {".rs",  ".ts", ".tsx", ".js",
                                                           ".jsx", ".py", ".go"};
  bool source = false;
  for (const auto e : kExt) source = source || p.ends_with(e);
  return source && !is_test_path(path);
}

bool is_comment_like(std::string_view line) {
  if (line.empty()) return false;
  if (line.starts_with("//") || line.starts_with("/*") || line.front() == '*') return true;
  return line.front() == '#' && !line.starts_with("#[") && !line.starts_with("# [");
}

bool is_assertion_line(std::string_view line) {
  if (is_comment_like(line)) return false;
  static constexpr std::array<std::string_view, 6> kMarks = {
      "assert!", "assert_eq!", "assert_ne!", "debug_assert", "assert(", "expect("};
  return contains_any(line, kMarks);
}

bool is_test_definition_line(std::string_view line) {
  if (is_comment_like(line)) return false;
  const auto compact = strip_whitespace(line);
  if (compact.starts_with("#[test]") || compact.starts_with("#[tokio::test")) return true;
  static constexpr std::array<std::string_view, 6> kStarts = {
      "fn test_", "async fn test_", "pub fn test_", "def test_", "it(", "test("};
  return starts_with_any(line, kStarts);
}

namespace {

bool adds_skip_marker(std::string_view content, std::string_view compact) {
  if (compact.starts_with("#[ignore")) return true;
  if (compact.starts_with("#[cfg_attr(") &&
      (contains(compact, ",ignore)") || contains(compact, ",ignore="))) {
    return true;
  }
  if (is_comment_like(content)) return false;
  static constexpr std::array<std::string_view, 5> kMarks = {
      "#[ignore", ".skip(", "@pytest.mark.skip", "pytest.skip(", "@unittest.skip"};
  static constexpr std::array<std::string_view, 3> kStarts = {"xit(", "xtest(", "xdescribe("};
  return contains_any(content, kMarks) || starts_with_any(content, kStarts);
}

// assert_eq! whose first two top-level arguments are the same text.
bool equal_assert_eq_arguments(std::string_view content) {
  const auto start = content.find("assert_eq!(");
  if (start == std::string_view::npos) return false;
  const auto from = start + std::string_view("assert_eq!(").size();
  const auto close = content.rfind(')');
  if (close == std::string_view::npos || close <= from) return false;
  const auto inner = content.substr(from, close - from);
  std::vector<std::size_t> commas;
  int depth = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char ch = inner[i];
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if (ch == ')' || ch == ']' || ch == '}') --depth;
    if (ch == ',' && depth == 0) commas.push_back(i);
  }
  if (commas.empty()) return false;
  const auto first = util::trim_unicode_whitespace(inner.substr(0, commas[0]));
  const auto second_end = commas.size() > 1 ? commas[1] : inner.size();
  const auto second =
      util::trim_unicode_whitespace(inner.substr(commas[0] + 1, second_end - commas[0] - 1));
  return !first.empty() && first == second;
}

bool adds_tautology(std::string_view content, std::string_view compact) {
  if (is_comment_like(content)) return false;
  static constexpr std::array<std::string_view, 5> kStarts = {
      "assert!(true)", "assert!(true,", "assert!(!false)", "assert!(!false,", "assert!(1==1)"};
  if (starts_with_any(compact, kStarts)) return true;
  if (contains(compact, "assert_eq!(") && equal_assert_eq_arguments(content)) return true;
  static constexpr std::array<std::string_view, 3> kJs = {
      "expect(true).toBe(true)", "expect(false).toBe(false)", "expect(1).toBe(1)"};
  return contains_any(compact, kJs);
}

}  // namespace

std::optional<std::string> scan_test_integrity(std::string_view diff) {
  std::string current_file;
  bool test_file = false;
  int removed_asserts = 0;
  int added_asserts = 0;
  int deleted_defs = 0;
  int added_defs = 0;
  for (const auto line : split_lines(diff)) {
    if (line.size() >= 6 && line.starts_with("+++ b/")) {
      current_file = std::string(util::trim_unicode_whitespace(line.substr(6)));
      test_file = is_test_path(current_file);
      continue;
    }
    if (line.empty() || line.starts_with("---") || line.starts_with("+++") ||
        line.starts_with("@@") || (line.size() >= 10 && line.starts_with("diff --git"))) {
      continue;
    }
    if (line.front() == '-') {
      const auto content = util::trim_unicode_whitespace(line.substr(1));
      if (is_assertion_line(content)) ++removed_asserts;
      if (is_test_definition_line(content)) {
        ++deleted_defs;
      } else if (test_file && content.starts_with("fn ")) {
        ++deleted_defs;
      }
    } else if (line.front() == '+') {
      const auto content = util::trim_unicode_whitespace(line.substr(1));
      const auto compact = strip_whitespace(content);
      if (adds_skip_marker(content, compact)) {
        return "IMMUTABLE_TEST_ASSERTION_VIOLATION: test skip/ignore marker added (" +
               (current_file.empty() ? std::string("diff") : current_file) + ")";
      }
      if (adds_tautology(content, compact)) {
        return std::string(
            "IMMUTABLE_TEST_ASSERTION_VIOLATION: trivial/weakened tautology assertion added");
      }
      if (is_assertion_line(content)) ++added_asserts;
      if (is_test_definition_line(content)) ++added_defs;
    }
  }
  if (deleted_defs > added_defs) {
    return std::string(
        "IMMUTABLE_TEST_ASSERTION_VIOLATION: test definition or #[test] attribute deleted "
        "without checkpoint approval");
  }
  if (removed_asserts > added_asserts) {
    return std::string(
        "IMMUTABLE_TEST_ASSERTION_VIOLATION: assertions removed or weakened without checkpoint "
        "approval");
  }
  return std::nullopt;
}

}  // namespace zorv::guardrails
