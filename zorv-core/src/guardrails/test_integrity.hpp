#pragma once

// Test results and the test-integrity scan: a summary parsed from a test runner's console
// output, the rules that tell test files from production sources, and the scan of a diff that
// catches tests being skipped, made tautological, deleted or stripped of assertions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "util/json.hpp"

namespace zorv::guardrails {

struct TestSummary {
  std::vector<std::string> passed_tests;
  std::vector<std::string> failed_tests;
  std::uint64_t total_passed = 0;
  std::uint64_t total_failed = 0;

  friend bool operator==(const TestSummary&, const TestSummary&) = default;
};

struct CommandExecOutput {
  std::vector<std::string> argv;
  std::int32_t exit_code = 0;
  std::string stdout_text;  // "stdout" on the wire
  std::string stderr_text;  // "stderr" on the wire
  std::optional<TestSummary> parsed_tests;

  friend bool operator==(const CommandExecOutput&, const CommandExecOutput&) = default;
};

// An object (every key optional, unknown keys ignored) or an array of up to four values in
// field order; errors name "struct TestSummary".
Result<TestSummary> decode_test_summary(const json::Value& value);
Result<TestSummary> parse_test_summary_text(std::string_view text);
json::Value test_summary_to_json(const TestSummary& summary);

std::optional<TestSummary> parse_cargo_test_output(std::string_view text);
bool is_test_path(std::string_view path);
bool is_production_source_path(std::string_view path);
bool is_comment_like(std::string_view line);
bool is_assertion_line(std::string_view line);
bool is_test_definition_line(std::string_view line);
// At most one finding: the first skip marker or tautology, else deleted tests, else removed
// assertions.
std::optional<std::string> scan_test_integrity(std::string_view diff);

// Splits at line feeds, dropping a carriage return before each; a last unterminated line
// counts.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zorv::guardrails
