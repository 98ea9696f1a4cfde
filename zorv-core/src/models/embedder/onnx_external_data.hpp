#pragma once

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

}  // namespace zorv::models
