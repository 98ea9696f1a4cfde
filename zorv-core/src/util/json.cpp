#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace zorv::util::json {

namespace {

// Builds the DOM from nlohmann's SAX events so that repeated keys and excessive nesting can be
// refused while parsing. V is Value or nlohmann's plain (key-sorted) json.
template <class V>
class DomBuilder {
 public:
  using number_integer_t = typename V::number_integer_t;
  using number_unsigned_t = typename V::number_unsigned_t;
  using number_float_t = typename V::number_float_t;
  using string_t = typename V::string_t;
  using binary_t = typename V::binary_t;

  DomBuilder(V& root, DuplicateKeys duplicates, std::span<const std::string_view> map_keys = {})
      : root_(root), duplicates_(duplicates), map_keys_(map_keys) {}

  bool null() { return put(V(nullptr)) != nullptr; }
  bool boolean(bool b) { return put(V(b)) != nullptr; }
  bool number_integer(number_integer_t n) { return put(V(n)) != nullptr; }
  bool number_unsigned(number_unsigned_t n) { return put(V(n)) != nullptr; }
  bool number_float(number_float_t n, const string_t& /*text*/) { return put(V(n)) != nullptr; }
  bool string(string_t& s) { return put(V(std::move(s))) != nullptr; }
  bool binary(binary_t& b) { return put(V::binary(std::move(b))) != nullptr; }

  bool start_object(std::size_t /*size*/) { return open(V::object()); }
  bool start_array(std::size_t /*size*/) { return open(V::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (duplicates_ == DuplicateKeys::Reject && !f.is_map && f.seen(k)) {
      error_ = duplicate_field_text(k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = strip_prefix(ex.what());
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // One open container; for objects, a set of keys once a linear scan would get slow.
  struct Frame {
    V* value;
    std::unique_ptr<std::unordered_set<std::string>> keys;
    bool is_map = false;

    bool seen(const std::string& k) {
      static constexpr std::size_t kLinearScanLimit = 16;
      if (!keys) {
        for (const auto& item : value->items()) {
          if (item.key() == k) return true;
        }
        if (value->size() < kLinearScanLimit) return false;
        keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& item : value->items()) keys->insert(item.key());
        return false;
      }
      return keys->contains(k);
    }
    void note(const std::string& k) {
      if (keys) keys->insert(k);
    }
  };

  // Places a value in the open container (or as the root); returns where it now lives.
  V* put(V v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    f.note(key_);
    V& slot = (*f.value)[key_];
    slot = std::move(v);
    return &slot;
  }

  bool open(V container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    const bool is_map = !stack_.empty() && stack_.back().value->is_object() &&
                        std::ranges::find(map_keys_, std::string_view(key_)) != map_keys_.end();
    V* where = put(std::move(container));
    stack_.push_back(Frame{where, nullptr, is_map});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  static std::string strip_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (what.starts_with("[json.exception.")) {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  V& root_;
  DuplicateKeys duplicates_;
  std::span<const std::string_view> map_keys_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string error_;
};

// ---------------------------------------------------------------------------------------
// Writer

// Per byte: 0 when it stands as it is, else the character its escape puts after the backslash
// ('u' for the \u00XX form of the other control characters).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  return table;
}();

// Escapes well-formed UTF-8. A reply's text is mostly JSON quoted into a string, an escape every
// few bytes, so the bytes are written straight into room made for the worst case (six bytes
// each), a block at a time so a long text never asks for six times its size at once.
void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::size_t kBlock = 4096;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (std::size_t start = 0; start < text.size(); start += kBlock) {
    const std::string_view block = text.substr(start, kBlock);
    const std::size_t base = out.size();
    out.resize_and_overwrite(base + block.size() * 6, [&](char* data, std::size_t) {
      char* at = data + base;
      for (const char ch : block) {
        const auto c = static_cast<unsigned char>(ch);
        const char escape = kEscapes[c];
        if (escape == 0) {
          *at++ = ch;
          continue;
        }
        *at++ = '\\';
        *at++ = escape;
        if (escape == 'u') {
          *at++ = '0';
          *at++ = '0';
          *at++ = kHex[c >> 4];
          *at++ = kHex[c & 0xF];
        }
      }
      return static_cast<std::size_t>(at - data);
    });
  }
  out += '"';
}

void append_escaped(std::string& out, std::string_view raw) {
  // Text is nearly always well-formed: only broken text pays for a repaired copy.
  if (is_valid_utf8(raw)) {
    append_escaped_valid(out, raw);
  } else {
    append_escaped_valid(out, error::lossy_utf8(raw));
  }
}

template <class T>
void append_integer(std::string& out, T n) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, const Value& v) {
  if (v.is_number_unsigned()) {
    append_integer(out, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    append_integer(out, v.get<std::int64_t>());
  } else {
    const double d = v.get<double>();
    out += std::isfinite(d) ? format_double(d) : std::string("null");
  }
}

class Writer {
 public:
  Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

  void value(const Value& v, std::size_t depth) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        out_ += "null";
        break;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float:
        append_number(out_, v);
        break;
      case Value::value_t::string:
        append_escaped(out_, v.get_ref<const std::string&>());
        break;
      case Value::value_t::array:
        array(v, depth);
        break;
      case Value::value_t::object:
        object(v, depth);
        break;
      case Value::value_t::binary:
        binary(v.get_binary(), depth);
        break;
    }
  }

 private:
  void newline(std::size_t depth) {
    if (!options_.pretty) return;
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  void array(const Value& v, std::size_t depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      value(element, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void object(const Value& v, std::size_t depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Value*>> entries;
    entries.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(&it.key(), &it.value());
    if (options_.sort_keys) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, element] : entries) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      append_escaped(out_, *key);
      out_ += options_.pretty ? ": " : ":";
      value(*element, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  // Not produced by the reader; written as a list of byte values.
  void binary(const Value::binary_t& bytes, std::size_t depth) {
    Value list = Value::array();
    for (const auto b : bytes) list.push_back(static_cast<std::uint64_t>(b));
    array(list, depth);
  }

  std::string& out_;
  WriteOptions options_;
};

template <class V>
Result<V> parse_into(std::string_view text, DuplicateKeys duplicates,
                     std::span<const std::string_view> map_keys = {}) {
  V root;
  DomBuilder<V> builder(root, duplicates, map_keys);
  try {
    if (!V::sax_parse(text.begin(), text.end(), &builder, V::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false)) {
      return fail(CoreError::json(builder.error().empty() ? "invalid JSON" : builder.error()));
    }
  } catch (const std::exception& ex) {
    return fail(CoreError::json(ex.what()));
  }
  return root;
}

}  // namespace

Result<Value> parse(std::string_view text, DuplicateKeys duplicates) {
  return parse_into<Value>(text, duplicates);
}

Result<Value> parse_with_maps(std::string_view text, std::span<const std::string_view> map_keys) {
  return parse_into<Value>(text, DuplicateKeys::Reject, map_keys);
}

Result<nlohmann::json> parse_sorted(std::string_view text, DuplicateKeys duplicates) {
  return parse_into<nlohmann::json>(text, duplicates);
}

std::string write(const Value& value, WriteOptions options) {
  std::string out;
  Writer(out, options).value(value, 0);
  return out;
}

std::string format_double(double value) {
  // Shortest round-trip digits from to_chars, laid out as fixed notation for moderate
  // magnitudes and as "<d>[.<ddd>]e<exp>" beyond them.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int n = static_cast<int>(digits.size());
  const int k = exp10 - (n - 1);  // value = digits * 10^k
  const int kk = n + k;           // 10^(kk-1) <= |value| < 10^kk
  constexpr int kMaxFixedDigits = 16;
  if (k >= 0 && kk <= kMaxFixedDigits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= kMaxFixedDigits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Writes what nlohmann's serializer writes for a compact dump; false when the document holds
// something it leaves to nlohmann (text that is not UTF-8, binary values).
template <class V>
class CompactDump {
 public:
  explicit CompactDump(std::string& out) : out_(out) {}

  bool value(const V& v) {
    switch (v.type()) {
      case V::value_t::null:
        out_ += "null";
        return true;
      case V::value_t::discarded:
        out_ += "<discarded>";
        return true;
      case V::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return true;
      case V::value_t::number_integer:
        append_integer(out_, v.template get<std::int64_t>());
        return true;
      case V::value_t::number_unsigned:
        append_integer(out_, v.template get<std::uint64_t>());
        return true;
      case V::value_t::number_float:
        number(v.template get<double>());
        return true;
      case V::value_t::string:
        return text(v.template get_ref<const std::string&>());
      case V::value_t::array:
        return array(v);
      case V::value_t::object:
        return object(v);
      case V::value_t::binary:
        return false;
    }
    return false;
  }

 private:
  bool text(const std::string& s) {
    if (!is_valid_utf8(s)) return false;
    append_escaped_valid(out_, s);
    return true;
  }

  void number(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    std::array<char, 64> buffer{};
    const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
    out_.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  }

  bool array(const V& v) {
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      first = false;
      if (!value(element)) return false;
    }
    out_ += ']';
    return true;
  }

  bool object(const V& v) {
    out_ += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      if (!text(it.key())) return false;
      out_ += ':';
      if (!value(it.value())) return false;
    }
    out_ += '}';
    return true;
  }

  std::string& out_;
};

template <class V>
std::string dump_compact_of(const V& value, typename V::error_handler_t handler) {
  std::string out;
  if (CompactDump<V>(out).value(value)) return out;
  return value.dump(-1, ' ', false, handler);
}

}  // namespace

std::string dump_compact(const Json& value, Json::error_handler_t handler) {
  return dump_compact_of(value, handler);
}

std::string dump_compact(const OrderedJson& value, OrderedJson::error_handler_t handler) {
  return dump_compact_of(value, handler);
}

std::string quote(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

// ---------------------------------------------------------------------------------------
// Messages

namespace {

template <class V>
std::string describe_any(const V& value) {
  switch (value.type()) {
    case V::value_t::null:
    case V::value_t::discarded:
      return "null";
    case V::value_t::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>() ? "true" : "false");
    case V::value_t::number_integer:
      return fmt::format("integer `{}`", value.template get<std::int64_t>());
    case V::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.template get<std::uint64_t>());
    case V::value_t::number_float: {
      const double d = value.template get<double>();
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      return fmt::format("floating point `{}`", format_double(d));
    }
    case V::value_t::string:
      return "string " + error::debug_quote(value.template get_ref<const std::string&>());
    case V::value_t::array:
      return "sequence";
    case V::value_t::object:
      return "map";
    case V::value_t::binary:
      return "byte array";
  }
  return "value";
}

}  // namespace

std::string describe(const Value& value) {
  return describe_any(value);
}

std::string describe(const Json& value) {
  return describe_any(value);
}

std::string invalid_type_text(std::string_view what, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::string invalid_value_text(std::string_view what, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what, expected);
}

std::string missing_field_text(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_text(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", got, one_of(names));
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

CoreError invalid_type(const Value& value, std::string_view expected) {
  return CoreError::json(invalid_type_text(describe(value), expected));
}

CoreError invalid_value(const Value& value, std::string_view expected) {
  return CoreError::json(invalid_value_text(describe(value), expected));
}

CoreError missing_field(std::string_view key) {
  return CoreError::json(missing_field_text(key));
}

CoreError duplicate_field(std::string_view key) {
  return CoreError::json(duplicate_field_text(key));
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

CoreError unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  return CoreError::json(unknown_variant_text(got, names));
}

namespace detail {

std::optional<IntegerView> as_integer(const Value& value) {
  if (value.is_number_unsigned()) return IntegerView{false, value.get<std::uint64_t>()};
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return IntegerView{n < 0, static_cast<std::uint64_t>(n)};
  }
  return std::nullopt;
}

}  // namespace detail

Result<bool> Decoder<bool>::decode(const Value& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> Decoder<std::string>::decode(const Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<double> Decoder<double>::decode(const Value& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<std::int64_t> Decoder<std::int64_t>::decode(const Value& value) {
  const auto i = detail::as_integer(value);
  if (!i) return fail(invalid_type(value, "i64"));
  if (!i->negative && i->magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(invalid_value(value, "i64"));
  }
  return static_cast<std::int64_t>(i->magnitude);
}

Result<std::size_t> decode_variant(const Value& value, std::span<const std::string_view> names) {
  const auto index_of = [&](const std::string& name) -> Result<std::size_t> {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return fail(unknown_variant(name, names));
    return static_cast<std::size_t>(it - names.begin());
  };
  if (value.is_string()) return index_of(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return fail(invalid_value(value, "map with a single key"));
    const auto it = value.begin();
    auto index = index_of(it.key());
    if (!index) return index;
    if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
    return index;
  }
  return fail(invalid_type(value, "string or map"));
}

}  // namespace zorv::util::json
