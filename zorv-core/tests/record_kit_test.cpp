// The record kit's forms for stored files: maps of records, declaration order below the top
// level, figures named "u64", a record's own array-length text and records without an array
// form.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record_kit/record.hpp"

namespace zorv::testing_records {

struct Leaf {
  std::string z;
  std::uint64_t a = 0;
};

struct Tree {
  std::optional<Leaf> first;
  std::vector<Leaf> list;
  std::map<std::string, Leaf> by_name;
};

struct Pair {
  std::string b;
  std::string a;
};

}  // namespace zorv::testing_records

namespace zorv::record_kit {

template <>
struct RecordInfo<testing_records::Leaf> : NamedRecord<"Leaf"> {
  static constexpr bool objects_only = true;
  static const auto& fields() {
    using R = testing_records::Leaf;
    static const auto f =
        std::tuple{required("z", &R::z), decoded_by(required("a", &R::a), &decode_u64)};
    return f;
  }
};

ZORV_RECORD(testing_records::Tree, "Tree", nullable("first", &R::first),
            defaulted("list", &R::list, std::vector<testing_records::Leaf>{}),
            defaulted("by_name", &R::by_name, std::map<std::string, testing_records::Leaf>{}));

template <>
struct RecordInfo<testing_records::Pair> : NamedRecord<"Pair"> {
  static constexpr std::string_view array_length_text = "invalid length, expected 2 fields";
  static const auto& fields() {
    using R = testing_records::Pair;
    static const auto f = std::tuple{required("b", &R::b), required("a", &R::a)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::record_kit {
namespace {

using testing_records::Leaf;
using testing_records::Pair;
using testing_records::Tree;

TEST(RecordKitStoredForms, NestedRecordsKeepDeclarationOrder) {
  const Tree tree{Leaf{"x", 1}, {Leaf{"y", 2}}, {{"k", Leaf{"w", 3}}, {"b", Leaf{"v", 4}}}};
  EXPECT_EQ(json::write_compact(write_record_ordered(tree)),
            R"({"first":{"z":"x","a":1},"list":[{"z":"y","a":2}],)"
            R"("by_name":{"b":{"z":"v","a":4},"k":{"z":"w","a":3}}})");
  EXPECT_EQ(write_record(tree).dump(),
            R"({"by_name":{"b":{"a":4,"z":"v"},"k":{"a":3,"z":"w"}},"first":{"a":1,"z":"x"},)"
            R"("list":[{"a":2,"z":"y"}]})");
  EXPECT_EQ(json::write_compact(write_record_ordered(Tree{})),
            R"({"first":null,"list":[],"by_name":{}})");

  auto back = decode_record<Tree>(write_record(tree));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->by_name.at("b").z, "v");
  EXPECT_EQ(back->first->a, 1U);
}

TEST(RecordKitStoredForms, DecoderTexts) {
  const struct {
    const char* text;
    const char* error;
  } tree_cases[] = {
      {R"({"by_name":[]})", "invalid type: sequence, expected a map"},
      {R"({"by_name":{"k":{"z":"w","a":-1}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"by_name":{"k":{"z":"w","a":1.5}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"by_name":{"k":["w",1]}})", "invalid type: sequence, expected struct Leaf"},
      {R"({"first":{"a":1}})", "missing field `z`"},
  };
  for (const auto& c : tree_cases) {
    auto decoded = decode_record<Tree>(Json::parse(c.text));
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }

  const struct {
    const char* text;
    const char* error;  // nullptr: decodes
  } pair_cases[] = {
      {R"(["b","a"])", nullptr},
      {R"(["b"])", "invalid length, expected 2 fields"},
      {R"(["b","a","c"])", "invalid length, expected 2 fields"},
      {R"(5)", "invalid type: integer `5`, expected struct Pair"},
  };
  for (const auto& c : pair_cases) {
    auto decoded = decode_record<Pair>(Json::parse(c.text));
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(decoded->a, "a");
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }

  auto as_result = decode_value<Pair>(OrderedJson::parse(R"({"b":1})"));
  ASSERT_FALSE(as_result);
  EXPECT_EQ(as_result.error().message(),
            "JSON serialization error: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace zorv::record_kit
