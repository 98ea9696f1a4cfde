#include "models/embedder/onnx_external_data.hpp"

#include <algorithm>
#include <cstdint>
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

constexpr int kMaxDepth = 64;

struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::string_view bytes;   // wire type 2 only
  std::uint64_t value = 0;  // wire type 0 only
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  [[nodiscard]] bool done() const { return pos_ >= data_.size(); }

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
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wire = static_cast<std::uint32_t>(*key & 7);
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

struct Walk {
  std::vector<std::string> locations;

  bool tensor(std::string_view bytes) {
    Reader r(bytes);
    while (!r.done()) {
      const auto f = r.next();
      if (!f) return false;
      if (f->number != 13 || f->wire != 2) continue;  // external_data: StringStringEntryProto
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
      if (key == "location" &&
          std::find(locations.begin(), locations.end(), value) == locations.end()) {
        locations.emplace_back(value);
      }
    }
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
      if (const auto sub = child(type, f->number)) {
        if (!message(*sub, f->bytes, depth + 1)) return false;
      }
    }
    return true;
  }
};

}  // namespace

Result<std::vector<std::string>> onnx_external_data_locations(std::string_view model_bytes) {
  Walk walk;
  if (!walk.message(Message::Model, model_bytes, 0)) {
    return fail(CoreError::model("the model file is not a well-formed ONNX model"));
  }
  return std::move(walk.locations);
}

}  // namespace zorv::models
