/*
 * Describes three small structs to the record kit and checks how their options steer decoding and
 * writing. Each description lists fields with their keys, members and defaults, and the decoder
 * and the ordered writer both work from that list. The first test feeds JSON text through a helper
 * that reduces the outcome to a string, so exact error messages can be compared. The second writes
 * a filled struct and compares the whole text.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "record_kit/record.hpp"

namespace zorv::kit_forms_test {

// Declares `b` before `a` on purpose for these checks: declaration order and alphabetical order
// then give different output.
struct Inner {
  std::string b;
  std::string a;
};

// Strict: objects only, checked in declaration order.
struct Strict {
  std::uint16_t small = 7;
  std::uint64_t size = 0;
  // The map sorts by key, so entries are visited as `k`, `z` whatever order they were inserted in.
  std::map<std::string, Inner, std::less<>> inner;
};

// Loose: arrays allowed but only whole ones.
struct Whole {
  std::string x;
  bool y = false;
};

}  // namespace zorv::kit_forms_test

namespace zorv::record_kit {

ZORV_RECORD(kit_forms_test::Inner, "Inner", required("b", &R::b), required("a", &R::a));

// The name given to the base is the one quoted in messages such as `expected struct Strict`.
template <>
struct RecordInfo<kit_forms_test::Strict> : NamedRecord<"Strict"> {
  static constexpr bool objects_only = true;
  static constexpr bool each_field_in_order = true;
  static const auto& fields() {
    using S = kit_forms_test::Strict;
    // Built once on the first call and returned by reference afterwards. The tuple order is the
    // order in which fields are checked and written.
    static const auto f = std::tuple{
        defaulted("small", &S::small, std::uint16_t{7}),
        decoded_by(defaulted("size", &S::size, std::uint64_t{0}), &decode_u64),
        defaulted("inner", &S::inner, std::map<std::string, kit_forms_test::Inner, std::less<>>{})};
    return f;
  }
};

template <>
struct RecordInfo<kit_forms_test::Whole> : NamedRecord<"Whole"> {
  // An array must supply both elements even though `y` has a default, so `[5]` fails on its
  // length. An object may still omit `y`.
  static constexpr bool full_arrays = true;
  static const auto& fields() {
    using W = kit_forms_test::Whole;
    static const auto f = std::tuple{required("x", &W::x), defaulted("y", &W::y, false)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::kit_forms_test {

namespace {

// Gives `ok` on success and the decoder's message otherwise; the decoded value itself is dropped.
template <class R>
std::string error_of(const char* text) {
  auto r = record_kit::decode_record<R>(Json::parse(text));
  return r ? std::string("ok") : r.error();
}

TEST(RecordKitForms, ReadingOptionsAndValueKinds) {
  struct Case {
    std::string got;
    const char* message;
  };
  // 70000 is above 65535, the largest 16-bit value, so it is rejected rather than truncated.
  const Case cases[] = {
      {error_of<Strict>("[]"), "invalid type: sequence, expected struct Strict"},
      {error_of<Strict>(R"({"small":70000})"), "invalid value: integer `70000`, expected u16"},
      {error_of<Strict>(R"({"size":-1})"), "invalid value: integer `-1`, expected u64"},
      // Declaration order decides which failure is reported, not the keys' byte order.
      {error_of<Strict>(R"({"inner":5,"size":"x","small":-1})"),
       "invalid value: integer `-1`, expected u16"},
      {error_of<Strict>(R"({"inner":[]})"), "invalid type: sequence, expected a map"},
      {error_of<Strict>(R"({"inner":{"k":{"b":"1"}}})"), "missing field `a`"},
      {error_of<Whole>(R"([5])"), "invalid length 1, expected struct Whole with 2 elements"},
      {error_of<Whole>(R"(["a",true,1])"), "invalid length 3, expected fewer elements in array"},
      {error_of<Whole>(R"(["a",true])"), "ok"},
      {error_of<Whole>(R"({"x":"a"})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);

  // The keys of `k` arrive as `a`, `b`, the reverse of the declaration, to show that objects are
  // matched by name.
  auto strict = record_kit::decode_record<Strict>(
      Json::parse(R"({"inner":{"z":{"b":"1","a":"2"},"k":{"a":"3","b":"4"}}})"));
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(strict->small, 7);
  EXPECT_EQ(strict->inner.at("k").b, "4");
}

TEST(RecordKitForms, OrderedWriterKeepsDeclarationOrderAtEveryDepth) {
  // `small` is left at 7, and the expected text still contains it: a field equal to its default is
  // not skipped.
  Strict s;
  s.size = 3;
  s.inner["z"] = Inner{"1", "2"};
  s.inner["k"] = Inner{"3", "4"};
  EXPECT_EQ(record_kit::write_record_ordered(s).dump(),
            R"({"small":7,"size":3,"inner":{"k":{"b":"3","a":"4"},"z":{"b":"1","a":"2"}}})");
}

}  // namespace

}  // namespace zorv::kit_forms_test
