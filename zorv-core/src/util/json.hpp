#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"

// Strict JSON reading and exact JSON writing on top of nlohmann's DOM.
//
// Reading: one whole document, nothing after it, objects checked for repeated keys. Decoding:
// small composable decoders whose failures carry fixed message texts, so that
// every record decoder in the program reports the same words.
// Writing: compact or pretty, keys in insertion order or sorted, numbers in their shortest
// round-trip form, strings escaped the same way everywhere.
namespace zorv::util {

// The two JSON types of the program, each under one name. Json keeps object members in
// ascending byte order of the key (schemas, tool results, protocol messages); OrderedJson keeps
// them in insertion order (stored records, whose keys come out in declaration order).
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace zorv::util

namespace zorv::util::json {

// Keeps the insertion order of object keys: records write their keys in declaration order.
using Value = OrderedJson;

enum class DuplicateKeys : std::uint8_t {
  Reject,    // our own files and records
  LastWins,  // protocol arguments: a repeated key keeps its last value
};

// Objects and arrays nested deeper than this are refused, so that no later recursive walk of
// an outside document can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one whole document; any failure is CoreError::json with the reader's text.
Result<Value> parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject);
// Repeated keys are refused except in the objects held under one of `map_keys` (at any depth),
// which are maps rather than records: there a repeated key keeps its last value.
Result<Value> parse_with_maps(std::string_view text, std::span<const std::string_view> map_keys);
// The same reader building nlohmann's plain DOM (object keys sorted), for the protocol layer.
Result<nlohmann::json> parse_sorted(std::string_view text,
                                    DuplicateKeys duplicates = DuplicateKeys::Reject);

// ---------------------------------------------------------------------------------------
// Writing

struct WriteOptions {
  bool pretty = false;     // two-space indent, one key or element per line
  bool sort_keys = false;  // keys by bytes instead of insertion order
};

std::string write(const Value& value, WriteOptions options = {});
inline std::string write_compact(const Value& value) {
  return write(value, {});
}
inline std::string write_pretty(const Value& value) {
  return write(value, {.pretty = true});
}

// The very text of nlohmann's compact `dump()` (members in the container's own order), made
// without its per-byte decoder: the large replies are written once a call. A document with
// text that is not UTF-8 is left to nlohmann's own dump with `handler`, so that such text
// fails or is replaced exactly as it does there.
std::string dump_compact(const Json& value,
                         Json::error_handler_t handler = Json::error_handler_t::strict);
std::string dump_compact(const OrderedJson& value, OrderedJson::error_handler_t handler =
                                                       OrderedJson::error_handler_t::strict);

// The shortest text that reads back as the same double, always with ".0" or an exponent
// ("5.0", "2.5", "1e21", "1e-7"). Not for NaN or infinity.
std::string format_double(double value);
// A JSON string literal, quotes included; invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text);

// ---------------------------------------------------------------------------------------
// Decoding messages

// The one vocabulary of decoding failures: every decoder of the program (the ones below and
// the record kit's) builds its texts from these.

// How a value is named in messages: null, boolean `true`, integer `5`, floating point `5.0`,
// string "x", sequence, map.
std::string describe(const Value& value);
std::string describe(const Json& value);

// "invalid type: {what}, expected {expected}"
std::string invalid_type_text(std::string_view what, std::string_view expected);
// "invalid value: {what}, expected {expected}"
std::string invalid_value_text(std::string_view what, std::string_view expected);
// "missing field `{key}`"
std::string missing_field_text(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field_text(std::string_view key);
// "unknown variant `{got}`, expected {one_of(names)}"
std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names);
// "invalid length {length}, expected {expected}"
std::string invalid_length_text(std::size_t length, std::string_view expected);

CoreError invalid_type(const Value& value, std::string_view expected);
CoreError invalid_value(const Value& value, std::string_view expected);
CoreError missing_field(std::string_view key);
CoreError duplicate_field(std::string_view key);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);
CoreError unknown_variant(std::string_view got, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------
// Decoders. Decoder<K>::decode(value) -> Result<Decoder<K>::type>. K is usually the value type
// itself; Usize is a tag for a count (decoded to std::size_t, named "usize" in messages).

struct Usize {};

template <class K>
struct Decoder;

template <class K>
using decoded_t = typename Decoder<K>::type;

template <class K>
Result<decoded_t<K>> decode(const Value& value) {
  return Decoder<K>::decode(value);
}

namespace detail {

// An integer value of either sign: nullopt for anything else (floats included).
struct IntegerView {
  bool negative;
  std::uint64_t magnitude;  // for negatives: the two's complement bits of the signed value
};
std::optional<IntegerView> as_integer(const Value& value);

template <class T>
Result<T> decode_unsigned(const Value& value, std::string_view word) {
  const auto i = as_integer(value);
  if (!i) return std::unexpected(invalid_type(value, word));
  if (i->negative || i->magnitude > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(value, word));
  }
  return static_cast<T>(i->magnitude);
}

}  // namespace detail

template <>
struct Decoder<bool> {
  using type = bool;
  static Result<bool> decode(const Value& value);
};

template <>
struct Decoder<std::string> {
  using type = std::string;
  static Result<std::string> decode(const Value& value);
};

template <>
struct Decoder<double> {
  using type = double;
  static Result<double> decode(const Value& value);
};

template <>
struct Decoder<std::int64_t> {
  using type = std::int64_t;
  static Result<std::int64_t> decode(const Value& value);
};

#define ZORV_JSON_UNSIGNED_DECODER(K, T, WORD)        \
  template <>                                         \
  struct Decoder<K> {                                 \
    using type = T;                                   \
    static Result<T> decode(const Value& value) {     \
      return detail::decode_unsigned<T>(value, WORD); \
    }                                                 \
  };
ZORV_JSON_UNSIGNED_DECODER(std::uint8_t, std::uint8_t, "u8")
ZORV_JSON_UNSIGNED_DECODER(std::uint16_t, std::uint16_t, "u16")
ZORV_JSON_UNSIGNED_DECODER(std::uint32_t, std::uint32_t, "u32")
ZORV_JSON_UNSIGNED_DECODER(std::uint64_t, std::uint64_t, "u64")
ZORV_JSON_UNSIGNED_DECODER(Usize, std::size_t, "usize")
#undef ZORV_JSON_UNSIGNED_DECODER

// Any value, null included: never refused.
template <>
struct Decoder<Value> {
  using type = Value;
  static Result<Value> decode(const Value& value) { return value; }
};

// A list: every element by the element decoder; the first failure is the list's failure.
template <class K>
struct Decoder<std::vector<K>> {
  using type = std::vector<decoded_t<K>>;
  static Result<type> decode(const Value& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    type out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto decoded = Decoder<K>::decode(element);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// Null is none; anything else must decode as the inner kind.
template <class K>
struct Decoder<std::optional<K>> {
  using type = std::optional<decoded_t<K>>;
  static Result<type> decode(const Value& value) {
    if (value.is_null()) return type{};
    auto decoded = Decoder<K>::decode(value);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return type{std::move(*decoded)};
  }
};

// A closed set of names: a string equal to one of them, or an object with exactly one key that
// is one of them and null as its value. Returns the index of the name in `names`.
Result<std::size_t> decode_variant(const Value& value, std::span<const std::string_view> names);

}  // namespace zorv::util::json

// Every module reads and writes JSON, so its names are also reachable from the root namespace:
// `json::Value`, `Json`, `OrderedJson`.
namespace zorv {
namespace json = util::json;
using util::Json;
using util::OrderedJson;
}  // namespace zorv
