#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_kit/record.hpp"

// Records with the wire forms of peers: keys left out while none, the "u64" word, 16-bit
// figures, fields read in declaration order, arrays checked whole with the record's own length
// text, and nesting kept in declaration order by the ordered writer.
namespace zorv::record_kit_wire_forms {

struct Inner {
  std::string zeta;
  std::uint16_t alpha = 0;
};

struct Outer {
  std::string name;
  std::uint64_t stamp_ms = 0;
  bool flag = true;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::optional<std::vector<std::string>> extras;
};

// Read key by key in byte order, the array form unchecked: the kit's default rules.
struct Plain {
  bool b = false;
  bool a = false;
};

}  // namespace zorv::record_kit_wire_forms

namespace zorv::record_kit {

using record_kit_wire_forms::Inner;
using record_kit_wire_forms::Outer;
using record_kit_wire_forms::Plain;

template <>
struct RecordInfo<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::string_view type_id = "test::Inner";
  static const auto& fields() {
    static const auto f =
        std::tuple{required("zeta", &Inner::zeta), required("alpha", &Inner::alpha)};
    return f;
  }
};

template <>
struct RecordInfo<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr std::string_view type_id = "test::Outer";
  static constexpr bool declaration_order = true;
  static constexpr std::string_view array_form = "struct variant Test::Outer";
  static const auto& fields() {
    static const auto f = std::tuple{required("name", &Outer::name),
                                     u64_field(required("stamp_ms", &Outer::stamp_ms)),
                                     defaulted("flag", &Outer::flag, true),
                                     optional("inner", &Outer::inner),
                                     defaulted("list", &Outer::list, std::vector<Inner>{}),
                                     omitted_when_none(nullable("extras", &Outer::extras))};
    return f;
  }
};

template <>
struct RecordInfo<Plain> {
  static constexpr std::string_view name = "Plain";
  static constexpr std::string_view type_id = "test::Plain";
  static const auto& fields() {
    static const auto f = std::tuple{required("b", &Plain::b), required("a", &Plain::a)};
    return f;
  }
};

namespace {

std::string error_of(const Json& v) {
  auto r = decode_record<Outer>(v);
  return r ? std::string("ok") : r.error();
}

TEST(RecordKitWireForms, DecodeFailuresFollowTheRecordsRules) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      // Two bad fields: the first by declaration is reported, not the first by byte order.
      {R"({"stamp_ms":-1,"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","stamp_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","stamp_ms":1,"inner":{"zeta":"z","alpha":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"n"})", "missing field `stamp_ms`"},
      // Arrays: the length is checked before any element is read.
      {R"([5])", "invalid length 1, expected struct variant Test::Outer with 6 elements"},
      {R"(["n",1,true,null,[],null,7])",
       "invalid length 7, expected struct variant Test::Outer with 6 elements"},
      {R"(["n",1])", "ok"},
      {R"("n")", "invalid type: string \"n\", expected struct Outer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(Json::parse(c.input)), c.message);
  }
  // Records that declare neither keep the byte order and the unchecked array.
  const auto plain = decode_record<Plain>(Json::parse(R"({"b":1,"a":2})"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "invalid type: integer `2`, expected a boolean");
  EXPECT_EQ(decode_record<Plain>(Json::parse("[true,false,true]")).error(),
            "invalid length 3, expected fewer elements in array");
}

TEST(RecordKitWireForms, ShortArrayTakesDefaultsAndWritersLeaveOutNone) {
  auto short_form = decode_record<Outer>(Json::parse(R"(["n",18446744073709551615])"));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->stamp_ms, UINT64_MAX);
  EXPECT_TRUE(short_form->flag);
  EXPECT_FALSE(short_form->extras);

  Outer record{"n", 7, false, Inner{"z", 65535}, {Inner{"y", 1}}, std::nullopt};
  EXPECT_EQ(write_record_ordered(record).dump(),
            R"({"name":"n","stamp_ms":7,"flag":false,"inner":{"zeta":"z","alpha":65535},)"
            R"("list":[{"zeta":"y","alpha":1}]})");
  EXPECT_EQ(write_record(record).dump(),
            R"({"flag":false,"inner":{"alpha":65535,"zeta":"z"},"list":[{"alpha":1,"zeta":"y"}],)"
            R"("name":"n","stamp_ms":7})");
  record.extras = std::vector<std::string>{};
  record.inner.reset();
  EXPECT_EQ(write_record_ordered(record).dump(),
            R"({"name":"n","stamp_ms":7,"flag":false,"inner":null,)"
            R"("list":[{"zeta":"y","alpha":1}],"extras":[]})");
}

TEST(RecordKitWireForms, SchemaOfTheAdditions) {
  const Json root =
      announced_schema(build_root_schema(ValueTraits<Outer>::type_info(), SchemaDirection::output));
  EXPECT_EQ(root["required"], Json::parse(R"(["name","stamp_ms","flag","inner","list"])"));
  EXPECT_EQ(root["properties"]["extras"],
            Json::parse(R"({"type":["array","null"],"items":{"type":"string"}})"));
  EXPECT_EQ(root["properties"]["stamp_ms"],
            Json::parse(R"({"format":"uint64","minimum":0,"type":"integer"})"));
  EXPECT_EQ(root["$defs"]["Inner"]["properties"]["alpha"],
            Json::parse(R"({"format":"uint16","maximum":65535,"minimum":0,"type":"integer"})"));
}

}  // namespace
}  // namespace zorv::record_kit
