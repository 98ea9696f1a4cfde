/*
 * Parses JSON text and reads typed values out of it, turning each mismatch into an error that
 * names the field. The duplicate check has to run while parsing, because the finished object holds
 * one value per key. The writers replace malformed bytes instead of throwing.
 */
#include "telemetry/json_record.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/json.hpp"

namespace zorv::telemetry::json_record {

namespace {

struct DuplicateField {
  std::string name;
};

}  // namespace

Result<nlohmann::json> parse(std::string_view text, std::span<const std::string_view> fields) {
  std::set<std::string, std::less<>> seen;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 keys are the keys of a root object; nested values are free JSON.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool known = std::find(fields.begin(), fields.end(), key) != fields.end();
      // With `a` among the fields, {"a":1,"a":2} is refused, while {"x":{"a":1},"a":2} passes
      // because the inner key sits at depth 2. Throwing is what stops the parser early; the
      // handler below turns it into a result.
      if (known && !seen.insert(key).second) throw DuplicateField{key};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateField& dup) {
    return fail(json::duplicate_field(dup.name));
  } catch (const nlohmann::json::exception& e) {
    return fail(CoreError::json(e.what()));
  }
}

CoreError invalid_type(std::string_view field, std::string_view expected) {
  return CoreError::json(fmt::format("invalid type for field `{}`: expected {}", field, expected));
}

CoreError invalid_length(std::size_t length, std::string_view expected) {
  return CoreError::json(fmt::format("invalid length {}, expected {}", length, expected));
}

Result<std::string> get_string(const nlohmann::json& value, std::string_view field) {
  if (!value.is_string()) return fail(invalid_type(field, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> get_optional_string(const nlohmann::json& value,
                                                       std::string_view field) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return fail(invalid_type(field, "a string or null"));
  return std::optional<std::string>{value.get<std::string>()};
}

Result<std::uint64_t> get_u64(const nlohmann::json& value, std::string_view field) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed value is accepted when it is not negative: -0 gives 0, -1 fails. The parser stores
  // 1.0 and integers beyond 64 bits as floating point, so they fail too.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return fail(invalid_type(field, "u64"));
}

std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quote_optional(const std::optional<std::string>& text) {
  return text ? quote(*text) : std::string("null");
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorv::telemetry::json_record
