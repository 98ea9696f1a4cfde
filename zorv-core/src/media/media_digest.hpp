#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "models/model_config.hpp"
#include "record_kit/record.hpp"
#include "storage/db_router.hpp"

namespace zorv::media {

inline constexpr std::uint64_t kVisionMaxTokens = 220;
inline constexpr double kLocalVisionTemperature = 0.1;
inline constexpr std::chrono::seconds kLocalVisionTimeout{90};
inline constexpr std::chrono::seconds kApiVisionTimeout{60};
inline constexpr std::uint64_t kVideoKeyframes = 4;
inline constexpr std::string_view kStructuralModel = "structural_metadata";
// The folder of the home that holds the keyframe folders of running digests, one per digest.
inline constexpr std::string_view kTmpMediaDir = "tmp_media";

struct MediaDigestResult {
  std::string media_hash;
  std::string file_path;
  std::string media_kind;
  bool cache_hit = false;
  std::uint64_t keyframe_count = 0;
  std::uint64_t approx_tokens = 0;
  std::string model_used;
  std::string summary;

  // The eight keys as a JSON value (keys in byte order).
  [[nodiscard]] nlohmann::json to_json() const;
};

// The chat-completion URL of an API endpoint: "/chat/completions" after a base ending in "/v1",
// "/v1/chat/completions" after any other.
std::string vision_endpoint_url(std::string_view endpoint_url);

// A short text digest of a local media file, by a vision model when one answers and a
// structural description otherwise; cached by content in the shared database and stored as a
// shared memory chunk, except for a file inside an isolated project. Blocking: it runs the
// outside programs and the model call on the caller's thread. Fails only when the file does
// not exist (Config) or cannot be read (Io).
Result<MediaDigestResult> digest_media(const std::filesystem::path& home, storage::DbRouter& db,
                                       const models::ModelConfig& config,
                                       const std::filesystem::path& file,
                                       const std::optional<std::string>& prompt_hint);

// Removes the keyframe folders that digests of a process killed mid-way left in `tmp_media`:
// only folders named by a UUID whose lock no running digest holds. Links are neither followed
// nor removed, and a `tmp_media` that is itself a link is left alone. Returns how many folders
// went.
std::size_t sweep_tmp_media(const std::filesystem::path& home);

}  // namespace zorv::media

namespace zorv::record_kit {

ZORV_RECORD(media::MediaDigestResult, "MediaDigestResult", required("media_hash", &R::media_hash),
            required("file_path", &R::file_path), required("media_kind", &R::media_kind),
            required("cache_hit", &R::cache_hit), required("keyframe_count", &R::keyframe_count),
            required("approx_tokens", &R::approx_tokens), required("model_used", &R::model_used),
            required("summary", &R::summary));

}  // namespace zorv::record_kit
