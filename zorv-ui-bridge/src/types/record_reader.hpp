#pragma once

// The shared reading rules of the bridge's records: an object (unknown keys ignored) or an
// array of the fields in declaration order that may end early only where the rest are not
// required.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "util/json.hpp"

namespace zorv::ui_bridge {

struct FieldSpec {
  std::string_view name;
  bool required;
};

// One entry per field: the value given for it, or nullptr when it was not given.
using FieldValues = std::vector<const json::Value*>;

// An error's own words, without the kind's prefix of the display form: the bridge's texts
// quote decoder and transport messages verbatim.
std::string error_text(const CoreError& error);

CoreError invalid_length(std::size_t count, std::string_view expected);

// Positional fields of an array form; `expecting` is the "struct X with N elements" text.
Result<FieldValues> read_array_fields(const json::Value& array, std::span<const FieldSpec> fields,
                                      std::string_view expecting);

// Opens a record given as an object or an array. `record` is the bare name ("UiRect"); the
// type error expects "struct UiRect", the length error "struct UiRect with 4 elements".
Result<FieldValues> read_record_fields(const json::Value& value, std::string_view record,
                                       std::span<const FieldSpec> fields);

// The first required field that was not given, by declaration order: "missing field `x`".
Status check_required(const FieldValues& values, std::span<const FieldSpec> fields);

// Decodes the given value into `out`; an absent value (nullptr) keeps `out` as it is.
template <class K>
Status take(const json::Value* v, json::decoded_t<K>& out) {
  if (v == nullptr) return {};
  auto decoded = json::decode<K>(*v);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  out = std::move(*decoded);
  return {};
}

}  // namespace zorv::ui_bridge

#define ZORV_UI_TRY(expr)                                             \
  do {                                                                \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (false)
