#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "models/catalog/model_catalog.hpp"
#include "platform/http_stream.hpp"

namespace zorv::models {

enum class ModelDownloadFormat : std::uint8_t { Onnx, Gguf };

std::string_view download_format_name(ModelDownloadFormat format) noexcept;
// "onnx" or "gguf"; anything else is the reader's unknown-variant error.
Result<ModelDownloadFormat> parse_download_format(std::string_view text);

// One file the hub offers that belongs to the model.
struct RemoteModelFile {
  std::string path;
  std::string url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

struct CatalogSizeProbe {
  std::string model_id;
  ModelDownloadFormat format = ModelDownloadFormat::Gguf;
  std::uint64_t size_mb = 0;
  std::uint64_t files_count = 0;
  std::string primary_file;
};

// The hub client's settings; `extra_ca_file` is trusted besides the system's authorities
// (only tests pass one).
platform::HttpClientOptions build_model_http_client(
    std::optional<std::filesystem::path> extra_ca_file = std::nullopt);

Result<std::string> validate_hf_repo_id(std::string_view id);
Result<std::string> validate_remote_model_path(std::string_view path);
std::uint32_t quantization_rank(std::string_view path);
std::uint32_t projector_rank(std::string_view path);
// Each "/"-separated segment percent-encoded, so a name cannot change the URL's meaning.
std::string encode_url_path(std::string_view path);

// Lists the repository of the entry in the requested format and picks the model's files.
Result<std::vector<RemoteModelFile>> resolve_hf_model_files(
    const std::optional<std::string>& mirror, const platform::HttpClientOptions& client,
    const CatalogEntry& entry, ModelDownloadFormat format);
Result<CatalogSizeProbe> probe_catalog_model_size(const std::optional<std::string>& mirror,
                                                  const platform::HttpClientOptions& client,
                                                  const CatalogEntry& entry,
                                                  ModelDownloadFormat format);
json::Value catalog_size_probe_json(const CatalogSizeProbe& probe);

}  // namespace zorv::models

namespace zorv::record_kit {

template <>
struct ValueTraits<models::ModelDownloadFormat> {
  static Json write(models::ModelDownloadFormat v) {
    return std::string(models::download_format_name(v));
  }
};

// The size probe as the window's model set-up shows it.
ZORV_RECORD(models::CatalogSizeProbe, "CatalogSizeProbe", required("model_id", &R::model_id),
            required("format", &R::format), required("size_mb", &R::size_mb),
            required("files_count", &R::files_count), required("primary_file", &R::primary_file));

}  // namespace zorv::record_kit
