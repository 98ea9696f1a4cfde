/*
 * Pins down the JSON utility's observable behaviour with GoogleTest: what parsing accepts, how
 * parsed values decode into C++ types, the exact wording of errors, and the bytes the writers
 * produce. Text goes through parse into a Value, which is then decoded, inspected or written back.
 * Failures come back as error results whose text is compared word for word, so rewording a message
 * breaks these tests. Two output styles are covered: the writers' own format, checked against
 * literals, and dump_compact, checked against nlohmann's dump at run time. The tests share no
 * mutable state and can run in any order.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace zorv::util::json {
namespace {

// Returns the message of a parse that has to fail. EXPECT_FALSE records an unexpected success but
// does not stop the function, so the explicit return is needed before error() is touched, which is
// not allowed on a result holding a value.
std::string error_of(std::string_view text, DuplicateKeys d = DuplicateKeys::Reject) {
  auto r = parse(text, d);
  EXPECT_FALSE(r.has_value()) << text;
  if (r) return {};
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
  return r.error().text();
}

TEST(JsonParse, DuplicateKeysRejectedByDefaultAndLastWinsOnRequest) {
  EXPECT_EQ(error_of(R"({"a":1,"b":2,"a":3})"), "duplicate field `a`");
  EXPECT_EQ(error_of(R"({"x":{"k":1,"k":2}})"), "duplicate field `k`");
  // Same key in sibling objects is not a repeat.
  EXPECT_TRUE(parse(R"([{"k":1},{"k":2}])"));

  auto v = parse(R"({"a":1,"b":2,"a":3})", DuplicateKeys::LastWins);
  ASSERT_TRUE(v);
  // The repeated key takes the last value but keeps its first position: a:1, b:2, a:3 becomes a:3,
  // b:2, not b:2, a:3.
  EXPECT_EQ(write_compact(*v), R"({"a":3,"b":2})");
}

TEST(JsonParse, DuplicateDetectedInLargeObjects) {
  std::string text = "{";
  // Every member leaves a trailing comma, so the text is well formed only once the final member is
  // appended below.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k57\":0}";
  EXPECT_EQ(error_of(text), "duplicate field `k57`");
  // The text ends in "k57":0} which is eight characters, so size() - 7 lands on the k and the
  // three characters k57 become new. The object still has 101 members but no repeat, which shows
  // that the earlier refusal came from the key and not from the size.
  text.replace(text.size() - 7, 3, "new");
  EXPECT_TRUE(parse(text));
}

TEST(JsonParse, WholeDocumentOnly) {
  for (const char* bad : {"{} x", "1 2", "[1]]", "", "   ", "{\"a\":1,}", "tru", "[1,]", "'a'"}) {
    const std::string msg = error_of(bad);
    EXPECT_FALSE(msg.empty()) << bad;
    // Messages must be the module's own wording; nlohmann's exception texts start with this prefix
    // and must not leak through.
    EXPECT_FALSE(msg.starts_with("[json.exception")) << msg;
  }
  EXPECT_TRUE(parse(" \n{\"a\": [1, 2]}\n "));
}

TEST(JsonParse, NestingLimit) {
  // The limit is inclusive: kMaxDepth nested arrays parse, one more level is refused.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded");
  // The brackets are never closed, yet the depth error is the one expected. The limit therefore
  // has to act while the text is being read, before its end is found missing.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded");
}

TEST(JsonParse, NumberClassesFollowTheText) {
  // The spelling decides the class, not the numeric value: 5.0 and 1e3 are whole numbers but stay
  // floating point. 18446744073709551615 is the largest unsigned 64-bit integer, and one more
  // falls over to floating point instead of failing or wrapping.
  auto v = parse(R"([5, -1, 5.0, 1e3, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  // In nlohmann is_number_integer is also true for unsigned numbers, so this does not by itself
  // prove that -1 is held as signed.
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_TRUE((*v)[5].is_number_float());
}

// Dereferences the parse result without a check, so pass only text known to be valid JSON.
Value num(std::string_view text) {
  return *parse(text);
}

TEST(JsonDecode, IntegerWidthAndSign) {
  struct Case {
    const char* json;
    std::string u8, u16, u64, usize, i64;  // empty: accepted
  };
  // Two kinds of refusal are kept apart. An integer outside the target's range is an "invalid
  // value", while anything not written as an integer is an "invalid type", even 5.0. The number in
  // the message is formatted anew from the parsed value, so 1e3 is reported as `1000.0`. The
  // largest unsigned 64-bit number is expected to fit usize, so the table assumes a 64-bit usize.
  const Case cases[] = {
      {"5", "", "", "", "", ""},
      {"255", "", "", "", "", ""},
      {"300", "invalid value: integer `300`, expected u8", "", "", "", ""},
      {"70000", "invalid value: integer `70000`, expected u8",
       "invalid value: integer `70000`, expected u16", "", "", ""},
      {"-1", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected usize", ""},
      {"2.5", "invalid type: floating point `2.5`, expected u8",
       "invalid type: floating point `2.5`, expected u16",
       "invalid type: floating point `2.5`, expected u64",
       "invalid type: floating point `2.5`, expected usize",
       "invalid type: floating point `2.5`, expected i64"},
      {"5.0", "invalid type: floating point `5.0`, expected u8",
       "invalid type: floating point `5.0`, expected u16",
       "invalid type: floating point `5.0`, expected u64",
       "invalid type: floating point `5.0`, expected usize",
       "invalid type: floating point `5.0`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u8",
       "invalid type: floating point `1000.0`, expected u16",
       "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected usize",
       "invalid type: floating point `1000.0`, expected i64"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8",
       "invalid value: integer `18446744073709551615`, expected u16", "", "",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u8",
       "invalid value: integer `-9223372036854775808`, expected u16",
       "invalid value: integer `-9223372036854775808`, expected u64",
       "invalid value: integer `-9223372036854775808`, expected usize", ""},
      {"\"5\"", "invalid type: string \"5\", expected u8",
       "invalid type: string \"5\", expected u16", "invalid type: string \"5\", expected u64",
       "invalid type: string \"5\", expected usize", "invalid type: string \"5\", expected i64"},
      {"null", "invalid type: null, expected u8", "invalid type: null, expected u16",
       "invalid type: null, expected u64", "invalid type: null, expected usize",
       "invalid type: null, expected i64"},
  };
  // Maps success to an empty string, so one comparison covers both outcomes and an accepted value
  // matches an empty column in the table.
  const auto msg = [](const auto& r) { return r ? std::string() : r.error().text(); };
  for (const auto& c : cases) {
    const Value v = num(c.json);
    EXPECT_EQ(msg(decode<std::uint8_t>(v)), c.u8) << c.json;
    EXPECT_EQ(msg(decode<std::uint16_t>(v)), c.u16) << c.json;
    EXPECT_EQ(msg(decode<std::uint64_t>(v)), c.u64) << c.json;
    EXPECT_EQ(msg(decode<Usize>(v)), c.usize) << c.json;
    EXPECT_EQ(msg(decode<std::int64_t>(v)), c.i64) << c.json;
  }
  // The table only checks acceptance and messages; these lines check that the extreme values also
  // arrive unchanged.
  EXPECT_EQ(*decode<std::int64_t>(num("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*decode<std::uint64_t>(num("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*decode<std::uint32_t>(num("4294967295")), UINT32_MAX);
  EXPECT_EQ(decode<std::uint32_t>(num("4294967296")).error().text(),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonDecode, MessageTexts) {
  struct Case {
    Result<int> result;
    std::string message;
  };
  // Brings results of different types into one table by passing the error on and replacing any
  // value with 0. The decoded value is lost, so successes are checked separately after the loop.
  const auto as_int = [](auto r) -> Result<int> {
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  // One, two and three names each select a different phrase: "expected `a`", "expected `a` or
  // `b`", and "expected one of" followed by a comma-separated list.
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"current", "specific", "all"};
  // For variants given as a map, an empty map and one with two keys get the same message. With a
  // single key the name is checked against the list, and the content must be null, so {"a":1}
  // fails with "expected unit". An optional passes on the error of its inner type, as 256 for u8
  // shows.
  const Case cases[] = {
      {as_int(decode<std::string>(num("5"))), "invalid type: integer `5`, expected a string"},
      {as_int(decode<bool>(num("null"))), "invalid type: null, expected a boolean"},
      {as_int(decode<bool>(num("\"true\""))), "invalid type: string \"true\", expected a boolean"},
      {as_int(decode<std::string>(num("true"))), "invalid type: boolean `true`, expected a string"},
      {as_int(decode<std::string>(num("false"))),
       "invalid type: boolean `false`, expected a string"},
      {as_int(decode<std::string>(num("[1]"))), "invalid type: sequence, expected a string"},
      {as_int(decode<std::string>(num("{}"))), "invalid type: map, expected a string"},
      {as_int(decode<double>(num("\"1\""))), "invalid type: string \"1\", expected f64"},
      {as_int(decode<std::vector<std::string>>(num("\"x\""))),
       "invalid type: string \"x\", expected a sequence"},
      {as_int(decode<std::vector<std::string>>(num("[\"a\", 2]"))),
       "invalid type: integer `2`, expected a string"},
      {as_int(decode<std::optional<std::uint8_t>>(num("256"))),
       "invalid value: integer `256`, expected u8"},
      {as_int(decode<bool>(num(R"("q\"b\\t\tn\nr\r\u0000\u0001é")"))),
       "invalid type: string \"q\\\"b\\\\t\\tn\\nr\\r\\0\\u{1}é\", expected a boolean"},
      {as_int(decode_variant(num("\"everyone\""), three)),
       "unknown variant `everyone`, expected one of `current`, `specific`, `all`"},
      {as_int(decode_variant(num("\"x\""), two)), "unknown variant `x`, expected `a` or `b`"},
      {as_int(decode_variant(num("\"x\""), one)), "unknown variant `x`, expected `a`"},
      {as_int(decode_variant(num("{}"), one)),
       "invalid value: map, expected map with a single key"},
      {as_int(decode_variant(num(R"({"a":null,"b":null})"), two)),
       "invalid value: map, expected map with a single key"},
      {as_int(decode_variant(num(R"({"c":null})"), two)),
       "unknown variant `c`, expected `a` or `b`"},
      {as_int(decode_variant(num(R"({"a":1})"), two)), "invalid type: integer `1`, expected unit"},
      {as_int(decode_variant(num("3"), two)), "invalid type: integer `3`, expected string or map"},
      {fail(missing_field("target_id")), "missing field `target_id`"},
      {fail(duplicate_field("theme")), "duplicate field `theme`"},
  };
  for (const auto& c : cases) {
    // Must be the ASSERT form: it leaves the test on failure, before the next line reads an error
    // that would not exist.
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().text(), c.message);
  }
  // A decoded variant is the index of its name in the list, so reordering a list changes the
  // results. The map form with null content is accepted just like the plain string.
  EXPECT_EQ(*decode_variant(num(R"({"b":null})"), two), 1U);
  EXPECT_EQ(*decode_variant(num("\"all\""), three), 2U);
  EXPECT_EQ(*decode<double>(num("1")), 1.0);
  EXPECT_EQ(*decode<std::optional<std::string>>(num("null")), std::nullopt);
  EXPECT_EQ(*decode<Value>(num("null")), Value(nullptr));
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Each text is the shortest that reads back as the same double, and always shows a fraction or
  // an exponent so that it stays floating point when parsed. Plain notation is used for 1e15 and
  // for 0.00001, exponents for 1e16 and 1e-7, without a plus sign or padding zeros.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {0.001234, "0.001234"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123.456, "123.456"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {0.00001, "0.00001"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1234567.0, "1234567.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  for (const auto& c : cases) {
    auto back = parse(format_double(c.value));
    ASSERT_TRUE(back);
    // 0.0 and -0.0 compare equal, so the sign of zero is guarded only by the text comparison
    // above.
    EXPECT_EQ(back->get<double>(), c.value) << c.text;
  }
}

TEST(JsonWrite, NonFiniteBecomesNull) {
  // JSON has no spelling for NaN or the infinities, so they are written as null and do not survive
  // a round trip as numbers.
  Value v = Value::array({std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1.0});
  EXPECT_EQ(write_compact(v), "[null,null,null,1.0]");
}

TEST(JsonWrite, StringEscapes) {
  // The NUL is added as a char because a string literal converted to std::string would end at it.
  // The last two bytes are not valid UTF-8, and each becomes its own U+FFFD. The slash and 0x7f
  // are expected to pass through unescaped.
  const std::string raw =
      std::string("q\"b\\s/\n\r\t\b\f") + '\0' + "\x01\x1f\x7f" + "é€😀" + "\xff" + "\xc3";
  EXPECT_EQ(quote(raw),
            "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0000\\u0001\\u001f\x7f"
            "é€😀\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Keys go through the same escaping; the escaped text reads back as the (repaired) input.
  Value obj = Value::object();
  obj["k\n\xff"] = "v";
  const std::string text = write_compact(obj);
  EXPECT_EQ(text, "{\"k\\n\xEF\xBF\xBD\":\"v\"}");
  EXPECT_TRUE(parse(text));
}

// dump_compact must give nlohmann's own bytes for every document, broken text included (left
// to nlohmann: refused under the strict handler, repaired its way under `replace`).
TEST(JsonWrite, DumpCompactIsNlohmannsDump) {
  const std::string strings[] = {
      "",
      "plain",
      std::string("q\"b\\s/\n\r\t\b\f") + '\0' + "\x01\x1f\x7f",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\xef\xbf\xbf\xf4\x8f\xbf\xbf",
      "ok\xff",            // a byte no sequence starts with
      "\x80tail",          // a lone continuation
      "\xc0\x80",          // overlong NUL
      "\xe0\x80\x80",      // overlong three-byte form
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "cut\xe2\x82",       // truncated at the end
      "\xf5\x80\x80\x80",
  };
  // dump_compact has to follow nlohmann's number format, which differs from format_double:
  // nlohmann writes 1e+21 where format_double gives 1e21. The two formats must not be merged.
  const double numbers[] = {0.0,
                            -0.0,
                            5.0,
                            0.1,
                            1e21,
                            1e-7,
                            1e16,
                            5e-324,
                            1.7976931348623157e308,
                            0.30000000000000004,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  // Generic because Json and OrderedJson are checked alike; J supplies the matching handler enum
  // and exception type.
  const auto check = [](const auto& doc) {
    using J = std::decay_t<decltype(doc)>;
    for (const auto handler :
         {J::error_handler_t::strict, J::error_handler_t::replace, J::error_handler_t::ignore}) {
      std::string expected;
      bool threw = false;
      try {
        // Indent -1 asks nlohmann for the compact form, and false leaves non-ASCII characters
        // unescaped. Its outcome, bytes or exception, becomes the expectation, so no expected text
        // is stored here.
        expected = doc.dump(-1, ' ', false, handler);
      } catch (const typename J::exception&) {
        threw = true;
      }
      if (threw) {
        EXPECT_THROW((void)dump_compact(doc, handler), typename J::exception);
      } else {
        EXPECT_EQ(dump_compact(doc, handler), expected);
      }
    }
  };
  for (const auto& text : strings) {
    // As a value and as a key, alone and inside a document with other members.
    check(Json(text));
    // nlohmann turns a braced list of pairs that each start with a string into an object, so text
    // serves as a key here and again inside the array.
    check(Json{{"a", 1}, {text, Json::array({text, nullptr, true})}, {"z", Json::object()}});
    check(OrderedJson{{"z", text}, {"a", OrderedJson::array()}});
  }
  Json mixed = Json::array();
  for (const double d : numbers) mixed.push_back(d);
  mixed.push_back(std::numeric_limits<std::int64_t>::min());
  mixed.push_back(std::numeric_limits<std::uint64_t>::max());
  mixed.push_back(-7);
  mixed.push_back(false);
  mixed.push_back(Json::array());
  mixed.push_back(Json{{"b", 2}, {"a", 1}});
  check(mixed);
  check(OrderedJson::parse(R"({"z":1,"a":[0.5,{"y":{},"b":-0.0}]})"));
  // Binary values have no JSON counterpart; nlohmann dumps them as an object with bytes and
  // subtype, and dump_compact must match that too.
  check(Json::binary({1, 2, 3}));
}

TEST(JsonWrite, CompactPrettyAndSortedLayouts) {
  const auto v = parse(R"({"b":1,"a":[1,-2,3.5,true,null,"s",{},[]],"c":{"z":{},"y":[]}})");
  ASSERT_TRUE(v);
  // Without sorting, members keep the order of the source text: b, a, c.
  EXPECT_EQ(write_compact(*v), R"({"b":1,"a":[1,-2,3.5,true,null,"s",{},[]],"c":{"z":{},"y":[]}})");
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    3.5,\n"
            "    true,\n"
            "    null,\n"
            "    \"s\",\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"z\": {},\n"
            "    \"y\": []\n"
            "  }\n"
            "}");
  // Sorting applies at every depth, so y moves before z inside c, while array elements keep their
  // order.
  EXPECT_EQ(write(*v, {.sort_keys = true}),
            R"({"a":[1,-2,3.5,true,null,"s",{},[]],"b":1,"c":{"y":[],"z":{}}})");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");

  // Sorting is by bytes: upper case before lower case, "é" after ASCII.
  const auto keys = parse(R"({"é":1,"b":2,"B":3,"a":4,"ab":5})");
  EXPECT_EQ(write(*keys, {.sort_keys = true}), R"({"B":3,"a":4,"ab":5,"b":2,"é":1})");
}

TEST(JsonWrite, RoundTrips) {
  // These texts are already in the writer's compact form, with no spaces and with its own number
  // and escape spellings, so they must come back byte for byte. A new sample has to be written the
  // same way.
  for (const char* text : {
           R"({"a":1,"b":[true,false,null],"c":{"d":"e\u0001f","g":-9223372036854775808}})",
           R"([18446744073709551615,0.5,1e-7,1e21,-0.0,""])",
           R"({"z":{},"y":[],"x":"\"\\\n"})",
       }) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(write_compact(*v), text);
    // Going through the pretty layout and back must give the same compact text, so indentation
    // adds only whitespace and loses neither order nor number class.
    auto again = parse(write_pretty(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(write_compact(*again), text);
  }
}

}  // namespace
}  // namespace zorv::util::json
