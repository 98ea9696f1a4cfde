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
// Field helpers: required, defaulted, optional (absent or null is none; announced default
// null), nullable (absent or null is none; no announced default) and generated (absent is a
// value made fresh for each record, such as a new id; no announced default).
//
// Schemas and tool results use write_record (Json, keys in byte order); stored records whose
// lines keep their keys in declaration order use write_record_ordered (OrderedJson).

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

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
  // An unsigned 64-bit field whose decoder failures name it "u64" rather than "usize".
  bool u64_word = false;
};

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

inline DecodeStatus check_path_text(const std::optional<std::string>& path) {
  return path ? check_path_text(*path) : DecodeStatus{};
}

template <class R>
struct RecordInfo;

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

// The stored-file forms, declared here and defined at the end of this header.
template <class T, class = void>
struct OrderedValue;
template <class R, class = void>
struct HasArrayLengthText : std::false_type {};
template <class R, class = void>
struct HasObjectsOnly : std::false_type {};
template <class T>
DecodeStatus decode_u64_word(const Json& v, T& out);

template <class F>
struct FieldMember;
template <class R, class M>
struct FieldMember<Field<R, M>> {
  using type = M;
};

// Records.
template <class R>
struct ValueTraits<R, std::enable_if_t<IsRecord<R>::value>> {
  static std::string expecting() { return "struct " + std::string(RecordInfo<R>::name); }

  static DecodeStatus decode(const Json& v, R& out) {
    if (v.is_object()) return decode_object(v, out);
    if (v.is_array() && !HasObjectsOnly<R>::value) return decode_array(v, out);
    return invalid_type(v, expecting());
  }

  // Visits the object's keys in byte order (the order the object keeps), then fills defaults.
  static DecodeStatus decode_object(const Json& object, R& out) {
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordInfo<R>::fields())>>;
    std::array<bool, n> set{};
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
    DecodeStatus status;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (void)((status = fill_default(field, set[index++], out), !status) || ...);
        },
        RecordInfo<R>::fields());
    return status;
  }

  // A record given as the array of its field values in declaration order.
  static DecodeStatus decode_array(const Json& array, R& out) {
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordInfo<R>::fields())>>;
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

  static Json write(const R& record) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... field) {
          ((out[std::string(field.key)] =
                ValueTraits<typename FieldMember<std::decay_t<decltype(field)>>::type>::write(
                    record.*(field.member))),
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
          ((out[std::string(field.key)] =
                OrderedValue<typename FieldMember<std::decay_t<decltype(field)>>::type>::write(
                    record.*(field.member))),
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
  static DecodeStatus decode_field(const Field<R, M>& field, const Json& value, R& out) {
    if constexpr (std::is_same_v<M, std::uint64_t> ||
                  std::is_same_v<M, std::optional<std::uint64_t>>) {
      if (field.u64_word) return decode_u64_word(value, out.*(field.member));
    }
    if (auto s = ValueTraits<M>::decode(value, out.*(field.member)); !s) return s;
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
      if (field.is_path) return check_path_text(out.*(field.member));
    }
    return {};
  }

  static DecodeStatus array_length_failure(std::size_t length, std::string_view expected) {
    if constexpr (HasArrayLengthText<R>::value) {
      return std::unexpected(std::string(RecordInfo<R>::array_length_text));
    } else {
      return invalid_length(length, expected);
    }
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

  template <class M>
  static void add_field_schema(SchemaBuildContext& context, Json& schema,
                               const Field<R, M>& field) {
    Json fragment;
    if (field.uint64_format) {
      fragment = Json{{"format", "uint64"}, {"minimum", 0}, {"type", "integer"}};
      if constexpr (!std::is_same_v<M, std::uint64_t>)
        fragment = make_nullable(std::move(fragment));
    } else {
      fragment = type_subschema<M>(context);
    }
    add_schema_annotation(fragment, "description", field.description);
    if (field.default_value) {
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
  return ValueTraits<R>::write_ordered(record);
}

template <class R>
std::expected<R, std::string> decode_record(const Json& arguments) {
  R record{};
  if (auto s = ValueTraits<R>::decode(arguments, record); !s) return std::unexpected(s.error());
  return record;
}

// ---- Maps, declaration order below the top level, u64 figures, fixed array-length texts ----
//
// std::map<std::string, T>: an object whose every value is a T ("a map" when it is not an
// object); written with its keys in byte order, as the map keeps them.
// write_record_ordered keeps declaration order in nested records too (inside lists, optionals
// and maps); free JSON values keep their own order.
// u64_named(field): an unsigned 64-bit field whose failures say "u64", for stored files whose
// decoder always named their figures so.
// A RecordInfo with `static constexpr std::string_view array_length_text` fails every array of
// the wrong length (too long, or too short for a field without default) with that text.
// A RecordInfo with `static constexpr bool objects_only = true` has no array form: an array is
// refused as the wrong type, like any other value that is not an object.
// decode_unit_enum_strictly: a name or {"name": null} only, any other form the wrong type.
// decode_value<R>: the decoder with a CoreError::json failure, for the core's own callers.

template <class T>
struct ValueTraits<std::map<std::string, T>> {
  static DecodeStatus decode(const Json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    out.clear();
    for (const auto& [key, element] : v.items()) {
      T value{};
      if (auto s = ValueTraits<T>::decode(element, value); !s) return s;
      out.insert_or_assign(key, std::move(value));
    }
    return {};
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [key, element] : v) out[key] = ValueTraits<T>::write(element);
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

template <class T, class>
struct OrderedValue {
  static OrderedJson write(const T& v) { return OrderedJson(ValueTraits<T>::write(v)); }
};

template <class R>
struct OrderedValue<R, std::enable_if_t<IsRecord<R>::value>> {
  static OrderedJson write(const R& v) { return ValueTraits<R>::write_ordered(v); }
};

template <class T>
struct OrderedValue<std::optional<T>> {
  static OrderedJson write(const std::optional<T>& v) {
    return v ? OrderedValue<T>::write(*v) : OrderedJson(nullptr);
  }
};

template <class T>
struct OrderedValue<std::vector<T>> {
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const auto& element : v) out.push_back(OrderedValue<T>::write(element));
    return out;
  }
};

template <class T>
struct OrderedValue<std::map<std::string, T>> {
  static OrderedJson write(const std::map<std::string, T>& v) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, element] : v) out[key] = OrderedValue<T>::write(element);
    return out;
  }
};

template <class T>
DecodeStatus decode_u64_word(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    std::uint64_t value = 0;
    if (auto s = decode_unsigned(v, value, kExpectU64); !s) return s;
    out = value;
    return {};
  } else {
    return decode_unsigned(v, out, kExpectU64);
  }
}

template <class R, class M>
Field<R, M> u64_named(Field<R, M> field) {
  static_assert(std::is_same_v<M, std::uint64_t> ||
                std::is_same_v<M, std::optional<std::uint64_t>>);
  field.u64_word = true;
  return field;
}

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

template <class R>
struct HasArrayLengthText<R, std::void_t<decltype(RecordInfo<R>::array_length_text)>>
    : std::true_type {};
template <class R>
struct HasObjectsOnly<R, std::enable_if_t<RecordInfo<R>::objects_only>> : std::true_type {};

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
