#pragma once

// One description per parameter or result record drives its decoder, its JSON writer and its
// schema builder, so defaults, "required" and the wire form cannot drift apart.
//
// A record type R describes itself with a specialisation of RecordInfo<R>:
//   template <> struct RecordInfo<R> {
//     static constexpr std::string_view name = "R";     // definition name, "struct R"
//     static constexpr std::string_view type_id = ...;  // identity in schema contexts
//     static const auto& fields() { static const auto f = std::tuple{...}; return f; }
//   };
// Where the type_id is the name, NamedRecord<"R"> gives both; where nothing else is said,
// ZORV_RECORD(ns::R, "R", required("id", &R::id), ...) writes the whole specialisation.
// Field helpers: required, defaulted, optional (absent or null is none; announced default
// null), nullable (absent or null is none; no announced default), optional_or (absent or null
// is the given value; announced as an optional field is) and generated (absent is a value
// made fresh for each record, such as a new id; no announced default).
//
// Field modifiers: path_field, uint64_field and decoded_by (a field's own decoder, e.g.
// decode_u64). Reading options of a record (objects_only, each_field_in_order, full_arrays) are
// listed above their detection below.
//
// Schemas and tool results use write_record (Json, keys in byte order); stored records whose
// lines keep their keys in declaration order use write_record_ordered (OrderedJson), which
// writes the records nested in it (inside optionals and lists too) in declaration order as well;
// a type with a ValueTraits of its own joins in by giving it `OrderedJson write_ordered(v)`.
//
// Forms that peers read and write by rules of their own are described with, per field:
//   omitted_when_none(field)  an optional the writers leave out while it is none; output
//                             schemas do not list it under "required"
//   u64_field(field)          uint64_field whose decoder messages name "u64" rather than the
//                             count's "usize"
// and, per record, optional members of RecordInfo<R>:
//   static constexpr bool declaration_order = true;
//       the object form is read field by field in declaration order (the first failing field
//       by declaration is the one reported), not key by key in byte order
//   static constexpr std::string_view array_form = "struct R";
//       the array form is checked whole before any element is read: more elements than fields,
//       or too few to reach the last required field, fail with
//       "invalid length <given>, expected <array_form> with N elements"; the fields it leaves
//       out take their defaults
// Besides the built-in kinds, std::uint16_t and maps from names (std::map<std::string, T,
// Less>) are values.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "error/core_error.hpp"
#include "record_kit/decode_error.hpp"
#include "record_kit/schema.hpp"

namespace zorv::record_kit {

enum class Presence : std::uint8_t { required, defaulted, optional };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  std::string_view description;
  // The declared default: filled in when the key is absent and announced as "default".
  std::optional<M> default_value;
  // Whether an output schema lists the field under "required" (retrieval's own records
  // leave their defaulted text out).
  bool required_in_output = true;
  // A file-system path: refused when it holds a NUL or is not UTF-8, since the OS would cut
  // the name at the NUL and open a different file than the one named.
  bool is_path = false;
  // An unsigned 64-bit figure that is not a count (bytes, milliseconds): announced with the
  // schema format "uint64" rather than the size format "uint".
  bool uint64_format = false;
  // Makes the value of an absent key when set (a generated default, never announced).
  M (*make_default)() = nullptr;
  // Writers leave the key out while the optional value is none.
  bool omit_when_none = false;
  // Null reads as the default, and the schema shows the value nullable with default null.
  bool null_is_default = false;
  // Decodes a present value when set, in place of the member type's own decoder (see
  // decoded_by).
  DecodeStatus (*decode_with)(const Json&, M&) = nullptr;
};

// A member a record inherits, named as the record's own, so that its description can list the
// base's fields among its own in the record's key order: `required("k", inherited<R>(&R::k))`.
template <class R, class B, class M>
requires std::is_base_of_v<B, R>
constexpr M R::*inherited(M B::*member) {
  return member;
}

template <class R, class M>
Field<R, M> required(std::string_view key, M R::*member, std::string_view description = {}) {
  return {key, member, Presence::required, description, std::nullopt};
}

template <class R, class M, class V>
Field<R, M> defaulted(std::string_view key, M R::*member, V value,
                      std::string_view description = {}) {
  return {key, member, Presence::defaulted, description, M(std::move(value))};
}

// A defaulted field that output schemas do not list as required.
template <class R, class M, class V>
Field<R, M> defaulted_unlisted(std::string_view key, M R::*member, V value,
                               std::string_view description = {}) {
  return {key, member, Presence::defaulted, description, M(std::move(value)), false};
}

template <class R, class M>
Field<R, M> optional(std::string_view key, M R::*member, std::string_view description = {}) {
  return {key, member, Presence::optional, description, M{}};
}

template <class R, class M>
Field<R, M> nullable(std::string_view key, M R::*member, std::string_view description = {}) {
  return {key, member, Presence::optional, description, std::nullopt};
}

// A value the caller may leave out or send as null for `fallback`, which the record itself
// holds: the schema announces it as `optional` would (nullable, default null).
template <class R, class M, class V>
Field<R, M> optional_or(std::string_view key, M R::*member, V fallback,
                        std::string_view description = {}) {
  Field<R, M> field{key, member, Presence::optional, description, M(std::move(fallback))};
  field.null_is_default = true;
  return field;
}

template <class R, class M>
Field<R, M> generated(std::string_view key, M R::*member, M (*make)(),
                      std::string_view description = {}) {
  Field<R, M> field{key, member, Presence::defaulted, description, std::nullopt};
  field.make_default = make;
  return field;
}

// Marks a text field as a file-system path.
template <class R, class M>
Field<R, M> path_field(Field<R, M> field) {
  field.is_path = true;
  return field;
}

// Marks an unsigned 64-bit field (or its optional form) as announced with format "uint64".
template <class R, class M>
Field<R, M> uint64_field(Field<R, M> field) {
  static_assert(std::is_same_v<M, std::uint64_t> ||
                std::is_same_v<M, std::optional<std::uint64_t>>);
  field.uint64_format = true;
  return field;
}

// An optional field whose key writers leave out while it is none; since the key may be
// missing, output schemas do not list it as required.
template <class R, class T>
Field<R, std::optional<T>> omitted_when_none(Field<R, std::optional<T>> field) {
  field.omit_when_none = true;
  field.required_in_output = false;
  return field;
}

// Decodes the field's present value with `decode` rather than by its member type: a legacy
// spelling read alongside the written one, or a numeric field whose failures name another word.
template <class R, class M>
Field<R, M> decoded_by(Field<R, M> field, DecodeStatus (*decode)(const Json&, M&)) {
  field.decode_with = decode;
  return field;
}

// A 64-bit figure that is not a count (bytes, milliseconds, totals) whose decoder messages name
// it "u64" rather than the count's "usize"; null reads as none for the optional form.
inline DecodeStatus decode_u64(const Json& v, std::uint64_t& out);
inline DecodeStatus decode_u64(const Json& v, std::optional<std::uint64_t>& out);

// uint64_field, named "u64" in decoder messages.
template <class R, class M>
Field<R, M> u64_field(Field<R, M> field) {
  field = uint64_field(std::move(field));
  field.decode_with = &decode_u64;
  return field;
}

inline DecodeStatus check_path_text(const std::optional<std::string>& path) {
  return path ? check_path_text(*path) : DecodeStatus{};
}

template <class R>
struct RecordInfo;

// A record's name as a template argument: NamedRecord<"R">.
template <std::size_t N>
struct RecordName {
  char text[N]{};
  // Not explicit: written as a string literal.
  consteval RecordName(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The name of a record whose identity in schema contexts is its name as well.
template <RecordName Name>
struct NamedRecord {
  static constexpr std::string_view name = Name.view();
  static constexpr std::string_view type_id = name;
};

}  // namespace zorv::record_kit

// The usual description, in namespace zorv::record_kit: Type named Name (its type_id too), its
// fields in the order given, spelt with R for the record: required("id", &R::id).
#define ZORV_RECORD(Type, Name, ...)                 \
  template <>                                        \
  struct RecordInfo<Type> : NamedRecord<Name> {      \
    static const auto& fields() {                    \
      using R = Type;                                \
      static const auto f = std::tuple{__VA_ARGS__}; \
      return f;                                      \
    }                                                \
  }

namespace zorv::record_kit {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(RecordInfo<T>::name)>> : std::true_type {};

// How one value type is decoded, written and described. Specialised for the built-in kinds
// below, for records through RecordInfo, and by the own enumerations.
template <class T, class = void>
struct ValueTraits;

template <class T>
Json type_subschema(SchemaBuildContext& context) {
  return context.type_subschema(ValueTraits<T>::type_info());
}

inline SchemaTypeInfo inline_type(std::string id, Json fragment) {
  return SchemaTypeInfo{id, id, true, [fragment](SchemaBuildContext&) { return fragment; }};
}

template <>
struct ValueTraits<std::string> {
  static DecodeStatus decode(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
  }
  static Json write(const std::string& v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info = inline_type("string", Json{{"type", "string"}});
    return info;
  }
};

// A file-system path, sent as text and refused like a path field's.
template <>
struct ValueTraits<std::filesystem::path> {
  static DecodeStatus decode(const Json& v, std::filesystem::path& out) {
    std::string text;
    if (auto s = ValueTraits<std::string>::decode(v, text); !s) return s;
    if (auto s = check_path_text(text); !s) return s;
    out = std::move(text);
    return {};
  }
  static Json write(const std::filesystem::path& v) { return v.string(); }
  static const SchemaTypeInfo& type_info() { return ValueTraits<std::string>::type_info(); }
};

template <>
struct ValueTraits<bool> {
  static DecodeStatus decode(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
  }
  static Json write(bool v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info = inline_type("boolean", Json{{"type", "boolean"}});
    return info;
  }
};

// Unsigned integers: the small count and the machine-word count (64 bits here).
template <class T>
DecodeStatus decode_unsigned(const Json& v, T& out, std::string_view expected) {
  if (!v.is_number_integer()) return invalid_type(v, expected);
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return invalid_value(v, expected);
  const auto value = v.get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) return invalid_value(v, expected);
  out = static_cast<T>(value);
  return {};
}

template <>
struct ValueTraits<std::uint8_t> {
  static DecodeStatus decode(const Json& v, std::uint8_t& out) {
    return decode_unsigned(v, out, kExpectU8);
  }
  static Json write(std::uint8_t v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info = inline_type(
        "uint8", Json{{"format", "uint8"}, {"maximum", 255}, {"minimum", 0}, {"type", "integer"}});
    return info;
  }
};

template <>
struct ValueTraits<std::uint16_t> {
  static DecodeStatus decode(const Json& v, std::uint16_t& out) {
    return decode_unsigned(v, out, kExpectU16);
  }
  static Json write(std::uint16_t v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info = inline_type(
        "uint16",
        Json{{"format", "uint16"}, {"maximum", 65535}, {"minimum", 0}, {"type", "integer"}});
    return info;
  }
};

template <>
struct ValueTraits<std::uint32_t> {
  static DecodeStatus decode(const Json& v, std::uint32_t& out) {
    return decode_unsigned(v, out, kExpectU32);
  }
  static Json write(std::uint32_t v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info =
        inline_type("uint32", Json{{"format", "uint32"}, {"minimum", 0}, {"type", "integer"}});
    return info;
  }
};

// Counts, lengths and positions.
template <>
struct ValueTraits<std::uint64_t> {
  static DecodeStatus decode(const Json& v, std::uint64_t& out) {
    return decode_unsigned(v, out, kExpectCount);
  }
  static Json write(std::uint64_t v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info =
        inline_type("uint", Json{{"format", "uint"}, {"minimum", 0}, {"type", "integer"}});
    return info;
  }
};

template <>
struct ValueTraits<std::int64_t> {
  static DecodeStatus decode(const Json& v, std::int64_t& out) {
    if (!v.is_number_integer()) return invalid_type(v, kExpectI64);
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(v, kExpectI64);
    }
    out = v.get<std::int64_t>();
    return {};
  }
  static Json write(std::int64_t v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info = inline_type("int64", Json{{"format", "int64"}, {"type", "integer"}});
    return info;
  }
};

template <>
struct ValueTraits<double> {
  static DecodeStatus decode(const Json& v, double& out) {
    if (!v.is_number()) return invalid_type(v, kExpectF64);
    out = v.get<double>();
    return {};
  }
  // Results never carry NaN or infinity.
  static Json write(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
  static const SchemaTypeInfo& type_info() {
    static const auto info = inline_type("double", Json{{"format", "double"}, {"type", "number"}});
    return info;
  }
};

// A free JSON value. Its fragment is {} rather than the equivalent `true`: a peer's schema
// reader rejects boolean property schemas.
template <>
struct ValueTraits<Json> {
  static DecodeStatus decode(const Json& v, Json& out) {
    out = v;
    return {};
  }
  static Json write(const Json& v) { return v; }
  static const SchemaTypeInfo& type_info() {
    static const auto info = inline_type("AnyValue", Json::object());
    return info;
  }
};

template <class T>
struct ValueTraits<std::optional<T>> {
  static DecodeStatus decode(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto s = ValueTraits<T>::decode(v, value); !s) return s;
    out = std::move(value);
    return {};
  }
  static Json write(const std::optional<T>& v) {
    return v ? ValueTraits<T>::write(*v) : Json(nullptr);
  }
  static const SchemaTypeInfo& type_info() {
    static const SchemaTypeInfo info{
        "Option<" + ValueTraits<T>::type_info().id + ">",
        "Nullable_" + ValueTraits<T>::type_info().name, true,
        [](SchemaBuildContext& c) { return make_nullable(type_subschema<T>(c)); }};
    return info;
  }
};

template <class T>
struct ValueTraits<std::vector<T>> {
  static DecodeStatus decode(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
      T value{};
      if (auto s = ValueTraits<T>::decode(element, value); !s) return s;
      out.push_back(std::move(value));
    }
    return {};
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& element : v) out.push_back(ValueTraits<T>::write(element));
    return out;
  }
  static const SchemaTypeInfo& type_info() {
    static const SchemaTypeInfo info{
        "Vec<" + ValueTraits<T>::type_info().id + ">",
        "Array_of_" + ValueTraits<T>::type_info().name, true, [](SchemaBuildContext& c) {
          return Json{{"items", type_subschema<T>(c)}, {"type", "array"}};
        }};
    return info;
  }
};

// Reading options a RecordInfo<R> may declare, each as `static constexpr bool name = true;`:
//   objects_only    the array form is refused: only an object is the record;
//   each_field_in_order  each field in declaration order is read, or given its default when
//                   absent, before the next, so the first failure in that order is the
//                   record's (an absent required field before a bad value declared after it;
//                   declaration_order reads every present value first);
//   full_arrays     the array form must hold every field: a shorter array fails with its own
//                   length before any element is read.
// and, as `static constexpr std::string_view array_length_text = "...";`, one fixed text for
// every array of the wrong length (too long, or too short for a field without default).
#define ZORV_RECORD_KIT_FLAG(flag)                                 \
  template <class R, class = void>                                 \
  struct Has_##flag : std::false_type {};                          \
  template <class R>                                               \
  struct Has_##flag<R, std::void_t<decltype(RecordInfo<R>::flag)>> \
      : std::bool_constant<RecordInfo<R>::flag> {};
ZORV_RECORD_KIT_FLAG(objects_only)
ZORV_RECORD_KIT_FLAG(each_field_in_order)
ZORV_RECORD_KIT_FLAG(full_arrays)
#undef ZORV_RECORD_KIT_FLAG

template <class F>
struct FieldMember;
template <class R, class M>
struct FieldMember<Field<R, M>> {
  using type = M;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A value as the ordered writer puts it: records in declaration order, through optionals and
// lists; a type whose own ValueTraits has write_ordered by that; every other value as its own
// writer makes it.
template <class T>
OrderedJson write_value_ordered(const T& v) {
  if constexpr (requires { ValueTraits<T>::write_ordered(v); }) {
    return ValueTraits<T>::write_ordered(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? write_value_ordered(*v) : OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OrderedJson out = OrderedJson::array();
    for (const auto& element : v) out.push_back(write_value_ordered(element));
    return out;
  } else {
    return OrderedJson(ValueTraits<T>::write(v));
  }
}

// Whether a field's key is left out of the written record.
template <class R, class M>
bool left_out(const Field<R, M>& field, const R& record) {
  if constexpr (IsOptional<M>::value) {
    return field.omit_when_none && !(record.*(field.member)).has_value();
  } else {
    return false;
  }
}

// Records.
template <class R>
struct ValueTraits<R, std::enable_if_t<IsRecord<R>::value>> {
  static std::string expecting() { return "struct " + std::string(RecordInfo<R>::name); }

  static DecodeStatus decode(const Json& v, R& out) {
    if (v.is_object()) {
      if constexpr (Has_each_field_in_order<R>::value) return decode_declared(v, out);
      return decode_object(v, out);
    }
    if constexpr (!Has_objects_only<R>::value) {
      if (v.is_array()) return decode_array(v, out);
    }
    return invalid_type(v, expecting());
  }

  // Each field in declaration order: its key's value, or its default when absent.
  static DecodeStatus decode_declared(const Json& object, R& out) {
    DecodeStatus status;
    std::apply(
        [&](const auto&... field) {
          (void)((
                     status =
                         [&] {
                           const auto it = object.find(field.key);
                           return it == object.end() ? fill_default(field, false, out)
                                                     : decode_field(field, *it, out);
                         }(),
                     !status) ||
                 ...);
        },
        RecordInfo<R>::fields());
    return status;
  }

  // Visits the object's keys in byte order (the order the object keeps), or the fields in
  // declaration order when the record asks for it, then fills defaults.
  static DecodeStatus decode_object(const Json& object, R& out) {
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordInfo<R>::fields())>>;
    std::array<bool, n> set{};
    if constexpr (requires { requires RecordInfo<R>::declaration_order; }) {
      DecodeStatus status;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... field) {
            (void)((status = decode_present(field, object, set[index++], out), !status) || ...);
          },
          RecordInfo<R>::fields());
      if (!status) return status;
    } else {
      if (auto s = decode_keys(object, set, out); !s) return s;
    }
    DecodeStatus status;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (void)((status = fill_default(field, set[index++], out), !status) || ...);
        },
        RecordInfo<R>::fields());
    return status;
  }

  template <std::size_t N>
  static DecodeStatus decode_keys(const Json& object, std::array<bool, N>& set, R& out) {
    for (const auto& [key, value] : object.items()) {
      DecodeStatus status;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... field) {
            (void)((field.key == key
                        ? (status = decode_field(field, value, out), set[index] = true, true)
                        : (++index, false)) ||
                   ...);
          },
          RecordInfo<R>::fields());
      if (!status) return status;
    }
    return {};
  }

  // A record given as the array of its field values in declaration order.
  static DecodeStatus decode_array(const Json& array, R& out) {
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordInfo<R>::fields())>>;
    if constexpr (requires { RecordInfo<R>::array_form; }) {
      return decode_checked_array(array, out);
    } else {
      if constexpr (Has_full_arrays<R>::value) {
        if (array.size() < n) {
          return invalid_length(array.size(), expecting() + " with " + std::to_string(n) +
                                                  (n == 1 ? " element" : " elements"));
        }
      }
      if (array.size() > n) return array_length_failure(array.size(), "fewer elements in array");
      DecodeStatus status;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... field) {
            (void)((status = array_field(field, array, index++, out), !status) || ...);
          },
          RecordInfo<R>::fields());
      return status;
    }
  }

  static Json write(const R& record) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... field) {
          ((left_out(field, record)
                ? void()
                : void(out[std::string(field.key)] = ValueTraits<typename FieldMember<
                           std::decay_t<decltype(field)>>::type>::write(record.*(field.member)))),
           ...);
        },
        RecordInfo<R>::fields());
    return out;
  }

  // The same values with the record's own keys in declaration order.
  static OrderedJson write_ordered(const R& record) {
    OrderedJson out = OrderedJson::object();
    std::apply(
        [&](const auto&... field) {
          ((left_out(field, record)
                ? void()
                : void(out[std::string(field.key)] = write_value_ordered(record.*(field.member)))),
           ...);
        },
        RecordInfo<R>::fields());
    return out;
  }

  static Json build_schema(SchemaBuildContext& context) {
    Json schema = Json{{"type", "object"}};
    std::apply([&](const auto&... field) { (add_field_schema(context, schema, field), ...); },
               RecordInfo<R>::fields());
    return schema;
  }

  static const SchemaTypeInfo& type_info() {
    static const SchemaTypeInfo info{std::string(RecordInfo<R>::type_id),
                                     std::string(RecordInfo<R>::name), false, &build_schema};
    return info;
  }

 private:
  template <class M>
  static DecodeStatus decode_present(const Field<R, M>& field, const Json& object, bool& set,
                                     R& out) {
    const auto it = object.find(std::string(field.key));
    if (it == object.end()) return {};
    set = true;
    return decode_field(field, *it, out);
  }

  // The array form of a record that declares array_form: its length first, then each element.
  static DecodeStatus decode_checked_array(const Json& array, R& out) {
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordInfo<R>::fields())>>;
    std::size_t needed = 0;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          ((needed = field.presence == Presence::required ? index + 1 : needed, ++index), ...);
        },
        RecordInfo<R>::fields());
    if (array.size() > n || array.size() < needed) {
      return invalid_length(array.size(), std::string(RecordInfo<R>::array_form) + " with " +
                                              std::to_string(n) +
                                              (n == 1 ? " element" : " elements"));
    }
    DecodeStatus status;
    index = 0;
    std::apply(
        [&](const auto&... field) {
          (void)((status = index < array.size() ? decode_field(field, array[index], out)
                                                : fill_default(field, false, out),
                  ++index, !status) ||
                 ...);
        },
        RecordInfo<R>::fields());
    return status;
  }

  template <class M>
  static DecodeStatus decode_field(const Field<R, M>& field, const Json& value, R& out) {
    if (field.null_is_default && value.is_null()) {
      out.*(field.member) = *field.default_value;
      return {};
    }
    if (auto s = field.decode_with != nullptr ? field.decode_with(value, out.*(field.member))
                                              : ValueTraits<M>::decode(value, out.*(field.member));
        !s)
      return s;
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
      if (field.is_path) return check_path_text(out.*(field.member));
    }
    return {};
  }

  template <class M>
  static DecodeStatus fill_default(const Field<R, M>& field, bool was_set, R& out) {
    if (was_set) return {};
    if (field.presence == Presence::required) return missing_field(field.key);
    if (field.make_default != nullptr) {
      out.*(field.member) = field.make_default();
      return {};
    }
    out.*(field.member) = field.default_value ? *field.default_value : M{};
    return {};
  }

  template <class M>
  static DecodeStatus array_field(const Field<R, M>& field, const Json& array, std::size_t index,
                                  R& out) {
    if (index < array.size()) return decode_field(field, array[index], out);
    if (field.make_default != nullptr) {
      out.*(field.member) = field.make_default();
      return {};
    }
    if (field.presence == Presence::required || !field.default_value) {
      constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordInfo<R>::fields())>>;
      return array_length_failure(
          index, expecting() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
    }
    out.*(field.member) = *field.default_value;
    return {};
  }

  // A wrong array length: the record's own fixed text when it declares array_length_text.
  static DecodeStatus array_length_failure(std::size_t length, std::string_view expected) {
    if constexpr (requires { RecordInfo<R>::array_length_text; }) {
      return std::unexpected(std::string(RecordInfo<R>::array_length_text));
    } else {
      return invalid_length(length, expected);
    }
  }

  template <class M>
  static void add_field_schema(SchemaBuildContext& context, Json& schema,
                               const Field<R, M>& field) {
    Json fragment;
    if (field.uint64_format) {
      fragment = Json{{"format", "uint64"}, {"minimum", 0}, {"type", "integer"}};
      if constexpr (!std::is_same_v<M, std::uint64_t>)
        fragment = make_nullable(std::move(fragment));
    } else if (field.null_is_default) {
      fragment = type_subschema<std::optional<M>>(context);
    } else {
      fragment = type_subschema<M>(context);
    }
    add_schema_annotation(fragment, "description", field.description);
    if (field.null_is_default) {
      set_schema_keyword(fragment, "default", Json(nullptr));
    } else if (field.default_value) {
      set_schema_keyword(fragment, "default", ValueTraits<M>::write(*field.default_value));
    }
    const bool optional =
        field.presence != Presence::required &&
        (context.direction() == SchemaDirection::input || !field.required_in_output);
    add_schema_property(schema, field.key, optional, std::move(fragment));
  }
};

// Enumerations of plain names, read from a string or from {"name": null}.
template <class E, std::size_t N>
DecodeStatus decode_unit_enum(const Json& v, E& out, const std::array<std::string_view, N>& names) {
  const auto pick = [&](std::string_view name) -> DecodeStatus {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return unknown_variant(name, names);
  };
  if (v.is_string()) return pick(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return invalid_value(v, "map with a single key");
    const auto it = v.begin();
    if (auto s = pick(it.key()); !s) return s;
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    return {};
  }
  return invalid_type(v, "string or map");
}

// Decoding and writing of an enumeration of plain names, indexed by the enumerator's value; a
// specialisation of ValueTraits derives from it and adds the schema's type_info.
template <class E, const auto& Names>
struct UnitEnumTraits {
  static DecodeStatus decode(const Json& v, E& out) { return decode_unit_enum(v, out, Names); }
  static Json write(E v) { return std::string(Names[static_cast<std::size_t>(v)]); }
};

template <class R>
Json write_record(const R& record) {
  return ValueTraits<R>::write(record);
}

template <class R>
OrderedJson write_record_ordered(const R& record) {
  return write_value_ordered(record);
}

template <class R>
std::expected<R, std::string> decode_record(const Json& arguments) {
  R record{};
  if (auto s = ValueTraits<R>::decode(arguments, record); !s) return std::unexpected(s.error());
  return record;
}

inline DecodeStatus decode_u64(const Json& v, std::uint64_t& out) {
  return decode_unsigned(v, out, kExpectU64);
}
inline DecodeStatus decode_u64(const Json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::uint64_t figure = 0;
  if (auto s = decode_u64(v, figure); !s) return s;
  out = figure;
  return {};
}

// A map from names to values: an object whose every value decodes as T ("a map" otherwise).
template <class T, class Less>
struct ValueTraits<std::map<std::string, T, Less>> {
  static DecodeStatus decode(const Json& v, std::map<std::string, T, Less>& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    out.clear();
    for (const auto& [key, element] : v.items()) {
      T value{};
      if (auto s = ValueTraits<T>::decode(element, value); !s) return s;
      out.insert_or_assign(key, std::move(value));
    }
    return {};
  }
  static Json write(const std::map<std::string, T, Less>& v) {
    Json out = Json::object();
    for (const auto& [key, element] : v) out[key] = ValueTraits<T>::write(element);
    return out;
  }
  static OrderedJson write_ordered(const std::map<std::string, T, Less>& v) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, element] : v) out[key] = write_value_ordered(element);
    return out;
  }
  static const SchemaTypeInfo& type_info() {
    static const SchemaTypeInfo info{
        "Map<" + ValueTraits<T>::type_info().id + ">", "Map_of_" + ValueTraits<T>::type_info().name,
        true, [](SchemaBuildContext& c) {
          return Json{{"additionalProperties", type_subschema<T>(c)}, {"type", "object"}};
        }};
    return info;
  }
};

// An enumeration read only from a name or {"name": null}: every other form fails as the wrong
// type, expecting `expecting` (e.g. "enum LessonArchetype").
template <class E, std::size_t N>
DecodeStatus decode_unit_enum_strictly(const Json& v, E& out,
                                       const std::array<std::string_view, N>& names,
                                       std::string_view expecting) {
  const bool unit_form = v.is_string() || (v.is_object() && v.size() == 1 && v.begin()->is_null());
  if (!unit_form) return invalid_type(v, expecting);
  return decode_unit_enum(v, out, names);
}

// A value decoded for a caller of the core: a failure is CoreError::json with the decoder's
// text. A value in insertion order is read as the same value in byte order.
template <class R>
Result<R> decode_value(const Json& value) {
  auto decoded = decode_record<R>(value);
  if (!decoded) return fail(CoreError::json(decoded.error()));
  return std::move(*decoded);
}
template <class R>
Result<R> decode_value(const OrderedJson& value) {
  return decode_value<R>(Json(value));
}

}  // namespace zorv::record_kit
