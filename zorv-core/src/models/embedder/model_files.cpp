#include "models/embedder/model_files.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "util/files.hpp"

namespace zorv::models {

namespace fs = std::filesystem;

namespace {

// The order is the priority. Every name in the folder itself comes before those under "onnx", so a
// top-level "model.onnx" wins over "onnx/model_q4f16.onnx".
constexpr std::array<std::string_view, 10> kWeightNames = {
    "model_q4f16.onnx",     "model_q4.onnx",
    "model_quantized.onnx", "model_fp16.onnx",
    "model.onnx",           "onnx/model_q4f16.onnx",
    "onnx/model_q4.onnx",   "onnx/model_quantized.onnx",
    "onnx/model_fp16.onnx", "onnx/model.onnx"};

// With the error_code overload, a missing or unreadable path gives false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Result<fs::path> find_onnx_model_file(const fs::path& folder) {
  for (auto name : kWeightNames) {
    if (is_file(folder / name)) return folder / name;
  }
  // No listed name exists, so take whichever ".onnx" file the scan meets first. Directory order is
  // unspecified: with several such files the choice is not fixed.
  for (const fs::path& dir : {folder, folder / "onnx"}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fec;
      if (it->is_regular_file(fec) && it->path().extension() == ".onnx") return it->path();
    }
  }
  return fail(CoreError::model(
      fmt::format("No ONNX model file found under '{}'", error::lossy_path(folder))));
}

std::optional<fs::path> find_model_file(const fs::path& folder, std::string_view name) {
  for (const fs::path& p : {folder / name, folder / "onnx" / name}) {
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

Result<std::string> read_required_model_file(const fs::path& folder, std::string_view name) {
  if (const auto p = find_model_file(folder, name)) return util::read_file(*p);
  return fail(CoreError::model(
      fmt::format("Missing required model file '{}'", error::lossy_path(folder / name))));
}

std::string read_optional_model_file(const fs::path& folder, std::string_view name) {
  if (const auto p = find_model_file(folder, name)) {
    // A file that exists but cannot be read falls through to "{}", just as a missing one does.
    if (auto bytes = util::read_file(*p)) return std::move(*bytes);
  }
  return "{}";
}

Result<TokenizerFileSet> load_tokenizer_files(const fs::path& folder) {
  TokenizerFileSet set;
  auto tokenizer = read_required_model_file(folder, "tokenizer.json");
  if (!tokenizer) return fail(tokenizer.error());
  set.tokenizer = std::move(*tokenizer);
  auto config = read_required_model_file(folder, "config.json");
  if (!config) return fail(config.error());
  set.config = std::move(*config);
  set.special_tokens_map = read_optional_model_file(folder, "special_tokens_map.json");
  set.tokenizer_config = read_optional_model_file(folder, "tokenizer_config.json");
  return set;
}

Status check_partial_download(const fs::path& folder) {
  for (const fs::path& dir : {folder, folder / "onnx"}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = error::lossy_path(it->path().filename());
      if (!name.ends_with(".part")) continue;
      std::error_code sec;
      const auto size = fs::file_size(it->path(), sec);
      if (!sec && size > 0) {
        return fail(CoreError::model(fmt::format(
            "Incomplete model download detected ('{}'); finish download or switch model", name)));
      }
      // An empty marker is a download that never started: drop it and look at the rest.
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  return {};
}

}  // namespace zorv::models
