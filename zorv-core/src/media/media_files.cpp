#include "media/media_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "platform/file_status.hpp"
#include "platform/process.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::media {

namespace fs = std::filesystem;

namespace {

// The outside programs see nothing of our environment but where to find themselves.
const std::vector<std::string> kToolEnv = {"PATH"};

// The extension after the last dot of the file name; a name whose only dot leads has none.
std::optional<std::string> extension_of(const fs::path& path) {
  const auto ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  const auto name = path.filename().string();
  if (name.size() == ext.size()) return std::nullopt;  // ".png": a hidden file, no extension
  auto text = ext.substr(1);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// An absolute path, so a name beginning with "-" or looking like "proto:rest" reaches the
// program as a local file and never as an option or a URL.
fs::path absolute_of(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs;
}

// At most `limit` bytes of the regular file (links followed), counted as read; a longer file
// is an error. Opened without blocking, so a FIFO put in the file's place never stalls.
Result<std::string> read_file_bytes(const fs::path& path, std::uintmax_t limit) {
  platform::BoundedReadOptions options;
  options.max_bytes = limit;
  options.follow_final_link = true;
  auto read = platform::read_bounded_file(path, options);
  if (!read) return fail(platform::read_error_to_core(read.error(), path));
  return std::move(read->bytes);
}

std::string allowed_format_list() {
  std::string list;
  for (const auto name : kAllowedMediaFormats) {
    if (!list.empty()) list += ',';
    list += name;
  }
  return list;
}

bool is_allowed_format(std::string_view name) {
  return std::ranges::find(kAllowedMediaFormats, name) != kAllowedMediaFormats.end();
}

// What every run of the two programs starts with: local files only, opened only by the allowed
// demuxers, so a playlist can neither be followed nor name another file.
std::vector<std::string> restricted_tool(std::string program) {
  return {std::move(program), "-protocol_whitelist", "file", "-format_whitelist",
          allowed_format_list()};
}

std::int64_t mtime_ms(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return std::max<std::int64_t>(ms, 0);
}

std::string mime_of(const fs::path& path) {
  const auto ext = util::ascii_lower(extension_of(path).value_or(""));
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

}  // namespace

std::string classify_media_kind(const fs::path& path) {
  const auto ext = extension_of(path);
  if (!ext) return "binary_media";
  const auto e = util::ascii_lower(*ext);
  const auto in = [&](std::initializer_list<std::string_view> list) {
    return std::ranges::find(list, e) != list.end();
  };
  if (in({"png", "jpg", "jpeg", "gif", "bmp", "webp"})) return "image";
  if (in({"mp4", "mkv", "mov", "avi", "m4v", "webm"})) return "video";
  if (in({"wav", "mp3", "ogg", "m4a", "flac"})) return "audio";
  if (e == "pdf") return "document";
  return "binary_media";
}

Result<std::string> media_content_hash(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return fail(CoreError::io(ec, path));
  }
  if (size > kHashReadLimit) {
    // A large file is keyed without reading it: its path, size and modification time.
    const auto key = fmt::format("{}:{}:{}", error::lossy_path(path), size, mtime_ms(path));
    return util::sha256_hex(key).substr(0, 32);
  }
  auto bytes = read_file_bytes(path, kHashReadLimit);
  if (!bytes) return fail(bytes.error());
  return util::sha256_hex(*bytes).substr(0, 32);
}

Result<std::optional<std::string>> probe_media_format(const fs::path& path) {
  platform::ProcessRequest request;
  request.argv = restricted_tool("ffprobe");
  request.argv.insert(request.argv.end(),
                      {"-v", "error", "-show_entries", "format=format_name", "-of",
                       "default=noprint_wrappers=1:nokey=1", absolute_of(path).native()});
  request.inherit_env = kToolEnv;
  request.timeout = kFfprobeTimeout;
  const auto ran = platform::run_process(request);
  if (!ran || ran->timed_out) return std::optional<std::string>{};
  const auto refused = [&] {
    return fail(CoreError::config(fmt::format(
        "Media file '{}' is not in an accepted container format ({}); playlists and formats "
        "that refer to other files are refused",
        error::lossy_path(path), allowed_format_list())));
  };
  if (ran->exit_code != 0) {
    if (ran->stderr_text.find("not on whitelist") != std::string::npos) return refused();
    return std::optional<std::string>{};
  }
  const std::string printed = util::to_valid_utf8(ran->stdout_text);
  const auto names = util::trim_unicode_whitespace(printed);
  const auto first = names.substr(0, names.find(','));
  if (!is_allowed_format(first)) return refused();
  return std::optional<std::string>(std::string(first));
}

std::vector<fs::path> extract_video_keyframes(const fs::path& video, const fs::path& out_dir,
                                              std::string_view format, std::uint64_t wanted) {
  if (!is_allowed_format(format)) return {};
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  const auto n = std::clamp<std::uint64_t>(wanted, 1, kMaxKeyframes);
  platform::ProcessRequest request;
  request.argv = restricted_tool("ffmpeg");
  // The format found by the probe is forced, so the file is never probed again: one swapped
  // for a playlist in between fails to open instead. External data references of QuickTime
  // files stay off.
  request.argv.insert(request.argv.end(), {"-y", "-v", "error", "-f", std::string(format)});
  if (format == "mov") request.argv.insert(request.argv.end(), {"-enable_drefs", "0"});
  request.argv.insert(
      request.argv.end(),
      {"-i", absolute_of(video).native(), "-vf", "fps=0.5,scale='min(768,iw)':-1", "-frames:v",
       std::to_string(n), absolute_of(out_dir / "frame_%02d.jpg").native()});
  request.inherit_env = kToolEnv;
  request.timeout = kFfmpegTimeout;
  const auto ran = platform::run_process(request);
  if (!ran || ran->timed_out || ran->exit_code != 0) return {};

  std::vector<fs::path> frames;
  fs::directory_iterator it(out_dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto& p = it->path();
    if (!fs::is_regular_file(p, entry_ec) || entry_ec) continue;
    if (p.extension() != ".jpg" || p.filename() == ".jpg") continue;
    frames.push_back(p);
  }
  std::ranges::sort(frames);
  return frames;
}

std::optional<std::string> probe_media_info(const fs::path& path) {
  const auto probe = [&](std::vector<std::string> argv) {
    platform::ProcessRequest request;
    request.argv = std::move(argv);
    request.argv.insert(request.argv.end(),
                        {"-v", "quiet", "-show_entries",
                         "format=duration,size,bit_rate:stream=codec_type,codec_name,width,height",
                         "-of", "default=noprint_wrappers=1", absolute_of(path).native()});
    request.inherit_env = kToolEnv;
    request.timeout = kFfprobeTimeout;
    return platform::run_process(request);
  };
  const auto failed = [](const Result<platform::ProcessOutput>& ran) {
    return !ran || ran->timed_out || ran->exit_code != 0;
  };
  auto ran = probe(restricted_tool("ffprobe"));
  // Some JPEG files are taken for the image-sequence demuxer, which is not allowed (it would
  // expand a "%d" in the name to further files); an image is then read once more with the
  // single-image demuxer of its extension.
  if (failed(ran) && ran && classify_media_kind(path) == "image") {
    const auto ext = util::ascii_lower(extension_of(path).value_or(""));
    const std::string single = ext == "jpg" || ext == "jpeg" ? "jpeg_pipe"
                               : ext == "gif"                ? "gif"
                                                             : ext + "_pipe";
    auto argv = restricted_tool("ffprobe");
    argv.insert(argv.end(), {"-f", single});
    ran = probe(std::move(argv));
  }
  if (failed(ran)) return std::nullopt;

  const auto text = util::to_valid_utf8(ran->stdout_text);
  std::string out;
  std::size_t kept = 0;
  std::string_view rest(text);
  while (!rest.empty() && kept < 10) {
    const auto lf = rest.find('\n');
    auto line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = util::trim_unicode_whitespace(line);
    if (line.empty()) continue;
    if (kept > 0) out += " | ";
    out += line;
    ++kept;
  }
  if (kept == 0) return std::nullopt;
  return out;
}

std::vector<std::string> image_data_url(std::span<const fs::path> images) {
  std::vector<std::string> urls;
  for (const auto& path : images) {
    // The size comes first, so a huge file is never read into memory.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kDataUrlImageLimit) continue;
    auto bytes = read_file_bytes(path, kDataUrlImageLimit);
    if (!bytes || bytes->size() > kDataUrlImageLimit) continue;
    urls.push_back(fmt::format("data:{};base64,{}", mime_of(path), base64_encode(*bytes)));
  }
  return urls;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const auto left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace zorv::media
