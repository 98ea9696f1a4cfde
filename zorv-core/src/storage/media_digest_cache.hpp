#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/core_error.hpp"

// The media digest cache (`media_digests` of the shared database), kept on connections of its
// own outside the writer queue: a digest reads and writes one row and must not wait behind
// indexing jobs. Each connection waits up to 5 s on a locked database.
namespace zorv::storage {

struct MediaDigestRow {
  std::string media_hash;
  std::string file_path;
  std::string media_kind;
  std::string summary;
  std::int64_t keyframe_count = 0;
  std::int64_t approx_tokens = 0;
  std::string model_used;
  std::string created_at;
};

// The cached digest of a hash: summary, keyframe_count, approx_tokens and model_used filled.
// Nothing when the database file does not exist (it is not created) or holds no such row.
Result<std::optional<MediaDigestRow>> lookup_media_digest(const std::filesystem::path& shared_db,
                                                          const std::string& media_hash);
// Inserts the row; for a hash already stored only summary and model_used take the new values.
Status store_media_digest(const std::filesystem::path& shared_db, const MediaDigestRow& row);

}  // namespace zorv::storage
