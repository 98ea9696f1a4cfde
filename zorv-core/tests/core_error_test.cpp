#include "error/core_error.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(CoreError, MessagesMatchTheirFixedTexts) {
  struct Case {
    CoreError error;
    std::string message;
  };
  const Case cases[] = {
      {CoreError::writer_closed(), "Database writer channel closed"},
      {CoreError::config("Could not determine user home directory"),
       "Invalid configuration: Could not determine user home directory"},
      {CoreError::path_containment("/root", "/root/../etc"),
       "Path containment violation: '/root/../etc' escapes root '/root'"},
      {CoreError::manifest_drift("fs", "abc", "def"),
       "Manifest drift detected for 'fs': expected abc, got def"},
      {CoreError::invalid_agent_id("Bad"),
       "Invalid agent identifier 'Bad': must match [a-z0-9][a-z0-9_-]{0,63}"},
      {CoreError::nda_isolation_violation("/p"),
       "NDA isolation violation: project '/p' is isolated and cannot access shared or "
       "cross-agent stores"},
      {CoreError::protected_branch("main"), "Protected branch edit blocked: 'main'"},
      {CoreError::invalid_branch_name("x"),
       "Branch 'x' does not match any configured template in .zorv/config.json"},
      {CoreError::model("m"), "Model error: m"},
      {CoreError::sandbox("s"), "Sandbox execution error: s"},
      {CoreError::approval_required("a"), "Approval required: a"},
      {CoreError::mcp_client("c"), "MCP client error: c"},
      {CoreError::sqlite("disk I/O error", 10), "SQLite error: disk I/O error"},
      {CoreError::json("trailing characters"), "JSON serialization error: trailing characters"},
      {CoreError::http("timeout"), "HTTP client error: timeout"},
      {CoreError::regex("bad"), "Regex error: bad"},
      {CoreError::io("denied"), "I/O error: denied"},
      {CoreError::internal("boom"), "Internal error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CoreError, DebugForms) {
  EXPECT_EQ(CoreError::config("Could not determine user home directory").debug(),
            "Config(\"Could not determine user home directory\")");
  EXPECT_EQ(CoreError::path_containment("/r", "/c").debug(),
            "PathContainment { root: \"/r\", candidate: \"/c\" }");
  EXPECT_EQ(CoreError::writer_closed().debug(), "WriterClosed");
  EXPECT_EQ(CoreError::manifest_drift("s", "e", "a").debug(),
            "ManifestDrift { server: \"s\", expected: \"e\", actual: \"a\" }");
  EXPECT_EQ(CoreError::model("a\"b\n").debug(), "Model(\"a\\\"b\\n\")");
}

TEST(CoreError, InvalidUtf8PathDisplaysReplacementCharacter) {
  const std::filesystem::path bad(std::string("/x/\xED\xA0\x80y"));  // encoded lone surrogate
  const auto msg = CoreError::path_containment("/x", bad).message();
  EXPECT_NE(msg.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(DebugQuote, EscapesNonPrintableCharactersBeyondAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\xC2\x85", "\"\\u{85}\""},                                   // C1 control
      {"\xC2\xA0", "\"\\u{a0}\""},                                   // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                             // zero-width space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                             // line separator
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // printable stays
  };
  for (const auto& c : cases) EXPECT_EQ(error::debug_quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace zorv
