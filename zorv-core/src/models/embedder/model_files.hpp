#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::models {

// Raw bytes of the four tokenizer files of a model folder; a missing optional file is "{}".
struct TokenizerFileSet {
  std::string tokenizer;
  std::string config;
  std::string special_tokens_map;
  std::string tokenizer_config;
};

Result<std::filesystem::path> find_onnx_model_file(const std::filesystem::path& folder);
// The file `name` in the folder, else in its "onnx" subfolder; nothing when neither holds it.
std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& folder,
                                                     std::string_view name);
Result<std::string> read_required_model_file(const std::filesystem::path& folder,
                                             std::string_view name);
std::string read_optional_model_file(const std::filesystem::path& folder, std::string_view name);
Result<TokenizerFileSet> load_tokenizer_files(const std::filesystem::path& folder);
// Refuses a folder (or its "onnx" folder) that still holds any non-empty ".part" download
// marker; empty markers are deleted.
Status check_partial_download(const std::filesystem::path& folder);

}  // namespace zorv::models
