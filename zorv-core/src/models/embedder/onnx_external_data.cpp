/*
 * Reads the protobuf bytes of an ONNX model by hand and collects where each externally stored
 * tensor lies and how many bytes it takes. The walk starts at the model message and descends only
 * through fields that `child` maps to another message; tensors are its leaves and append to one
 * shared list. A malformed field stops the whole walk, and the entry point turns that into a model
 * error, so a partial list is never returned. The list of locations is the tensor list with
 * repeats dropped.
 */
#include "models/embedder/onnx_external_data.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace zorv::models {

namespace {

// The protobuf wire format of onnx.proto, read only as far as tensors with external data.
enum class Message : std::uint8_t {
  Model,
  Graph,
  Node,
  Attribute,
  Tensor,
  Sparse,
  Function,
  Training
};

// Subgraphs nest through node attributes and each level of `Walk::message` takes stack. The model
// itself is depth 0; a message at depth 65 fails the walk.
constexpr int kMaxDepth = 64;

// Check `wire` before reading a value: fixed-width fields (wire types 1 and 5) are stepped over
// and leave both `bytes` and `value` empty. `bytes` is a view into the model buffer, not a copy.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::string_view bytes;   // wire type 2 only
  std::uint64_t value = 0;  // wire type 0 only
};

// A cursor over bytes it does not own. After an empty result the position may lie inside a field,
// so callers give up instead of reading on.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  [[nodiscard]] bool done() const { return pos_ >= data_.size(); }

  // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Fails when the
  // data ends early or a tenth byte still has its continuation bit set.
  std::optional<std::uint64_t> varint() {
    std::uint64_t out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::nullopt;
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return out;
    }
    return std::nullopt;
  }

  std::optional<Field> next() {
    const auto key = varint();
    if (!key) return std::nullopt;
    Field f;
    // A key of 0x3A (58) splits into field 7, wire type 2: the graph of a model.
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wire = static_cast<std::uint32_t>(*key & 7);
    // No message has a field 0: zeros (a file's sparse tail) end the walk at once.
    if (f.number == 0) return std::nullopt;
    switch (f.wire) {
      case 0: {
        const auto v = varint();
        if (!v) return std::nullopt;
        f.value = *v;
        return f;
      }
      case 1:
        return skip(8) ? std::optional(f) : std::nullopt;
      case 5:
        return skip(4) ? std::optional(f) : std::nullopt;
      case 2: {
        const auto len = varint();
        // The length is compared with what remains instead of being added to `pos_`, so a huge
        // length cannot wrap around and pass.
        if (!len || *len > data_.size() - pos_) return std::nullopt;
        f.bytes = data_.substr(pos_, static_cast<std::size_t>(*len));
        pos_ += static_cast<std::size_t>(*len);
        return f;
      }
      default:
        return std::nullopt;  // groups are not used by onnx.proto
    }
  }

 private:
  bool skip(std::size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The message type a length-delimited field of `in` holds, when it can hold a tensor.
std::optional<Message> child(Message in, std::uint32_t number) {
  switch (in) {
    case Message::Model:
      if (number == 7) return Message::Graph;
      if (number == 25) return Message::Function;
      if (number == 20) return Message::Training;
      return std::nullopt;
    case Message::Training:
      if (number == 1 || number == 2) return Message::Graph;
      return std::nullopt;
    case Message::Graph:
      if (number == 1) return Message::Node;
      if (number == 5) return Message::Tensor;
      if (number == 15) return Message::Sparse;
      return std::nullopt;
    case Message::Function:
      if (number == 7) return Message::Node;
      return std::nullopt;
    case Message::Node:
      if (number == 5) return Message::Attribute;
      return std::nullopt;
    case Message::Attribute:
      if (number == 5 || number == 10) return Message::Tensor;
      if (number == 6 || number == 11) return Message::Graph;
      if (number == 22 || number == 23) return Message::Sparse;
      return std::nullopt;
    case Message::Sparse:
      if (number == 1 || number == 2) return Message::Tensor;
      return std::nullopt;
    case Message::Tensor:
      return std::nullopt;
  }
  return std::nullopt;
}

constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();

// Once saturated, a product stays at the maximum, except that a later zero dimension still brings
// it to 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kNoSize / a) return kNoSize;
  return a * b;
}

// Bits of one element of a TensorProto data type; 0 for a type without a fixed width.
std::uint64_t element_bits(std::uint64_t type) {
  switch (type) {
    case 2:
    case 3:
    case 9:
    case 17:
    case 18:
    case 19:
    case 20:  // 8-bit ints, bool, float8
      return 8;
    case 4:
    case 5:
    case 10:
    case 16:  // 16-bit ints, float16, bfloat16
      return 16;
    case 1:
    case 6:
    case 12:  // float, int32, uint32
      return 32;
    case 7:
    case 11:
    case 13:
    case 14:  // int64, double, uint64, complex64
      return 64;
    case 15:  // complex128
      return 128;
    case 21:
    case 22:
    case 23:  // 4-bit ints and float4
      return 4;
    default:
      return 0;
  }
}

// The whole text must be digits: an empty value, "12x", a sign or a number above 64 bits gives no
// result.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t out = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

struct Walk {
  std::vector<ExternalTensorData> tensors;

  // Fields may come in any order, so shape, type and location are gathered first and combined
  // after the loop. A tensor without dims counts as one element.
  bool tensor(std::string_view bytes) {
    Reader r(bytes);
    std::uint64_t elements = 1;
    std::uint64_t type = 0;
    std::optional<ExternalTensorData> ext;
    std::optional<std::uint64_t> length;
    while (!r.done()) {
      const auto f = r.next();
      if (!f) return false;
      if (f->number == 1 && f->wire == 0) {  // dims, one by one
        elements = saturating_mul(elements, f->value);
      } else if (f->number == 1 && f->wire == 2) {  // dims, packed
        Reader dims(f->bytes);
        while (!dims.done()) {
          const auto d = dims.varint();
          if (!d) return false;
          elements = saturating_mul(elements, *d);
        }
      } else if (f->number == 2 && f->wire == 0) {
        type = f->value;
      } else if (f->number == 13 && f->wire == 2) {  // external_data: StringStringEntryProto
        // Key and value are kept until the entry ends because either may come first; keys other
        // than the three below are ignored.
        Reader entry(f->bytes);
        std::string_view key;
        std::string_view value;
        while (!entry.done()) {
          const auto e = entry.next();
          if (!e) return false;
          if (e->wire != 2) continue;
          if (e->number == 1) key = e->bytes;
          if (e->number == 2) value = e->bytes;
        }
        if (!ext) ext.emplace();
        if (key == "location") {
          ext->location = std::string(value);
        } else if (key == "offset") {
          const auto v = decimal(value);
          if (!v) return false;
          ext->offset = *v;
        } else if (key == "length") {
          length = decimal(value);
          if (!length) return false;
        }
      }
    }
    // A tensor whose data lies inside the model is valid and adds nothing to the list.
    if (!ext) return true;
    const std::uint64_t bits = element_bits(type);
    // Rounds up to whole bytes: 3 elements of 4 bits are 12 bits, so (12 + 7) / 8 = 2 bytes. A
    // type of unknown width gives 0, which leaves the stated length to decide.
    const std::uint64_t shaped =
        bits == 0 ? 0 : (elements > kNoSize / bits ? kNoSize : (elements * bits + 7) / 8);
    ext->length = std::max(length.value_or(0), shaped);
    tensors.push_back(std::move(*ext));
    return true;
  }

  bool message(Message type, std::string_view bytes, int depth) {
    if (depth > kMaxDepth) return false;
    if (type == Message::Tensor) return tensor(bytes);
    Reader r(bytes);
    while (!r.done()) {
      const auto f = r.next();
      if (!f) return false;
      if (f->wire != 2) continue;
      // A length-delimited field that `child` does not map, such as a name, is passed over without
      // looking inside it.
      if (const auto sub = child(type, f->number)) {
        if (!message(*sub, f->bytes, depth + 1)) return false;
      }
    }
    return true;
  }
};

}  // namespace

Result<std::vector<ExternalTensorData>> onnx_external_tensors(std::string_view model_bytes) {
  Walk walk;
  if (!walk.message(Message::Model, model_bytes, 0)) {
    return fail(CoreError::model("the model file is not a well-formed ONNX model"));
  }
  return std::move(walk.tensors);
}

Result<std::vector<std::string>> onnx_external_data_locations(std::string_view model_bytes) {
  auto tensors = onnx_external_tensors(model_bytes);
  if (!tensors) return fail(tensors.error());
  std::vector<std::string> locations;
  for (auto& t : *tensors) {
    // The linear search keeps the order of first appearance, which a set would lose.
    if (std::find(locations.begin(), locations.end(), t.location) == locations.end()) {
      locations.push_back(std::move(t.location));
    }
  }
  return locations;
}

}  // namespace zorv::models
