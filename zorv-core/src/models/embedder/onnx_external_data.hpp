#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

// The files an ONNX model names for its external tensor data.
namespace zorv::models {

// Every distinct `location` of the model's tensors whose data lies in another file, in the
// order first met: the graph's initializers and sparse initializers, constant tensors of node
// attributes, subgraphs and functions at any depth, and training graphs. Bytes that are not a
// well-formed model are a model error.
Result<std::vector<std::string>> onnx_external_data_locations(std::string_view model_bytes);

// One tensor's data in another file: where it lies and how many bytes it takes there (its
// `length`, or what its shape and element type need when that is more or no length is given).
struct ExternalTensorData {
  std::string location;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ExternalTensorData&, const ExternalTensorData&) = default;
};

// Every tensor with external data, found where `onnx_external_data_locations` looks, in the
// order met. A size that does not fit in 64 bits is the largest one; an offset or length that
// is not a decimal number is a model error.
Result<std::vector<ExternalTensorData>> onnx_external_tensors(std::string_view model_bytes);

}  // namespace zorv::models
