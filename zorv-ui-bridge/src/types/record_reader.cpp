/*
 * Turns a JSON record, given as an object or a positional array, into a list of pointers parallel
 * to its field specs. The array path checks length and required fields while filling the list; the
 * object path leaves gaps as nullptr, so check_required has to run before a required entry is
 * dereferenced. The pointers refer into the JSON value passed in, which must outlive them.
 */
#include "types/record_reader.hpp"

#include <fmt/format.h>

namespace zorv::ui_bridge {

std::string error_text(const CoreError& error) {
  return error.text().empty() ? error.message() : error.text();
}

CoreError invalid_length(std::size_t count, std::string_view expected) {
  return CoreError::json(fmt::format("invalid length {}, expected {}", count, expected));
}

Result<FieldValues> read_array_fields(const json::Value& array, std::span<const FieldSpec> fields,
                                      std::string_view expecting) {
  if (array.size() > fields.size()) {
    return std::unexpected(invalid_length(array.size(), expecting));
  }
  FieldValues out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < array.size()) {
      out.push_back(&array[i]);
    } else if (fields[i].required) {
      // With two required fields and a third optional one, two elements yield a null third entry,
      // while one element fails here with length 1.
      return std::unexpected(invalid_length(array.size(), expecting));
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

Result<FieldValues> read_record_fields(const json::Value& value, std::string_view record,
                                       std::span<const FieldSpec> fields) {
  if (value.is_array()) {
    return read_array_fields(value, fields,
                             fmt::format("struct {} with {} element{}", record, fields.size(),
                                         fields.size() == 1 ? "" : "s"));
  }
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, fmt::format("struct {}", record)));
  }
  FieldValues out;
  for (const auto& f : fields) {
    const auto it = value.find(std::string(f.name));
    // A key present with a JSON null gives a pointer to that null, so check_required counts it as
    // given.
    out.push_back(it == value.end() ? nullptr : &*it);
  }
  return out;
}

Status check_required(const FieldValues& values, std::span<const FieldSpec> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && values[i] == nullptr) {
      return std::unexpected(json::missing_field(fields[i].name));
    }
  }
  return {};
}

}  // namespace zorv::ui_bridge
