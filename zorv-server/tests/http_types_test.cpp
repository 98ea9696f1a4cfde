/*
 * Header lookup ignores case and yields the first match while keeping duplicates, path() drops the
 * query, and setting a header under another spelling replaces the earlier one instead of adding a
 * second.
 */
#include "http/http_types.hpp"

#include <gtest/gtest.h>

namespace zorv::http {
namespace {

TEST(HttpTypes, HeadersMatchCaseInsensitivelyAndKeepEveryValue) {
  Request r;
  r.target = "/mcp?x=1";
  r.headers = {{"Origin", "a"}, {"origin", "b"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(r.header("ORIGIN"), "a");
  EXPECT_EQ(r.header_values("origin").size(), 2u);
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_EQ(r.path(), "/mcp");

  Response resp;
  resp.set_header("Content-Type", "text/plain");
  resp.set_header("content-type", "application/json");
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.headers[0].value, "application/json");
}

}  // namespace
}  // namespace zorv::http
