#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

// File-level helpers of the media digest: kind, content key, keyframes, probe text and the data
// URLs sent to a vision model. Only the content hash fails; everything else gives less.
namespace zorv::media {

inline constexpr std::uintmax_t kHashReadLimit = 8u << 20;      // bytes read for a content key
inline constexpr std::uintmax_t kDataUrlImageLimit = 6u << 20;  // largest image sent
inline constexpr std::uint64_t kMaxKeyframes = 6;
inline constexpr std::chrono::seconds kFfmpegTimeout{120};
inline constexpr std::chrono::seconds kFfprobeTimeout{30};

// "image", "video", "audio", "document" or "binary_media", from the extension.
std::string classify_media_kind(const std::filesystem::path& path);

// 32 hex digits: of the contents up to 8 MiB, of "path:size:mtime_ms" above. Io when the
// metadata or the contents cannot be read.
Result<std::string> media_content_hash(const std::filesystem::path& path);

// The demuxers the outside programs may open a media file with: containers that hold their
// media themselves. Playlists (hls, concat, ffconcat), image sequences (image2) and every other
// format that names further files are left out, or a file named `.mp4` could make `ffmpeg`
// read another local video, one inside an isolated project included.
inline constexpr std::array<std::string_view, 12> kAllowedMediaFormats{
    "mov",  "matroska", "avi", "wav",       "mp3",      "ogg",
    "flac", "png_pipe", "gif", "jpeg_pipe", "bmp_pipe", "webp_pipe"};

// The demuxer `ffprobe` opens the file with, restricted to the allowed formats (the first name
// of its list, as `-f` takes it: "mov" for "mov,mp4,m4a,3gp,3g2,mj2"). Nothing when `ffprobe`
// is missing, times out or cannot read the file; Config when the file is in a format outside
// the list.
Result<std::optional<std::string>> probe_media_format(const std::filesystem::path& path);

// One frame every two seconds, at most 768 px wide, `wanted` clamped to 1..6, written as
// frame_NN.jpg into `out_dir`, the video opened only with `format` (one that
// probe_media_format gave); the .jpg files of the folder in path order, or nothing when
// `ffmpeg` is missing, fails, runs out of time or the format is not an allowed one.
std::vector<std::filesystem::path> extract_video_keyframes(const std::filesystem::path& video,
                                                           const std::filesystem::path& out_dir,
                                                           std::string_view format,
                                                           std::uint64_t wanted);

// The first ten non-blank lines `ffprobe` prints about the file, joined by " | "; nothing for a
// file outside the allowed formats.
std::optional<std::string> probe_media_info(const std::filesystem::path& path);

// "data:<mime>;base64,<payload>" for every readable image of at most 6 MiB, in input order.
std::vector<std::string> image_data_url(std::span<const std::filesystem::path> images);

std::string base64_encode(std::string_view bytes);

}  // namespace zorv::media
