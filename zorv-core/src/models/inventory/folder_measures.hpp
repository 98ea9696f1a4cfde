#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv::models {

// A folder holds a local embedding model: tokenizer plus a known ONNX weight, or a GGUF file.
bool has_embed_model_files(const std::filesystem::path& dir);
// has_embed_model_files for the folder itself or one of its immediate subfolders.
bool has_local_embed_model(const std::filesystem::path& dir);
// GGUF files up to three levels down, links not followed: the preferred weight (projector
// files excluded; quantisation rank first, then walk order) and the first projector file.
std::uint32_t local_gguf_rank(const std::filesystem::path& path);
std::optional<std::filesystem::path> find_gguf_weight(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_vision_gguf_files(const std::filesystem::path& dir);
std::uint64_t directory_size_bytes(const std::filesystem::path& path);
std::string format_bytes(std::uint64_t bytes);

}  // namespace zorv::models
