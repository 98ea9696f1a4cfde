/*
 * Turns an image or video into a short text digest, cached under the hash of the file's content.
 * digest_media checks and hashes the file, returns a cached digest if there is one, and otherwise
 * collects frames and asks a local GGUF model or a configured API. Without a usable answer it
 * describes the file from its name, size and probe data. New digests are stored in the cache and
 * as a memory chunk only outside isolated projects. A lock file in each keyframe folder lets
 * sweep_tmp_media tell leftovers from folders in use.
 */
#include "media/media_digest.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/memory_text.hpp"
#include "media/media_files.hpp"
#include "models/embedder/embedder.hpp"
#include "models/inventory/folder_measures.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "platform/file_lock.hpp"
#include "platform/http_client.hpp"
#include "redact/sanitize.hpp"
#include "storage/common_ops.hpp"
#include "storage/media_digest_cache.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zorv::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalVisionModel = "local-vision-gguf";
// digest_media and sweep_tmp_media must use the same name: the sweep recognises a folder in use by
// failing to get this lock.
constexpr std::string_view kKeyframeLockName = ".keyframes.zorv-lock";

struct VisionAnswer {
  std::string summary;
  std::string model_used;
};

// What the path names, links followed; `not_found` when it cannot be examined.
fs::file_type file_kind_followed(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return ec ? fs::file_type::not_found : st.type();
}

bool is_directory_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

std::string build_prompt(std::string_view kind, const std::optional<std::string>& hint) {
  std::string focus;
  if (hint && !util::trim_unicode_whitespace(*hint).empty()) {
    focus = fmt::format(" Focus: {}", *hint);
  }
  return fmt::format(
      "Summarize this {} concisely in under 140 words for a software agent so it does not need "
      "raw media bytes. Extract any visible UI text, error messages, file names, objects, or "
      "state transitions.{}",
      kind, focus);
}

// Builds a chat-completions body with one user message: the prompt first, then one image part per
// URL in the order given. The temperature is sent to the local model only.
nlohmann::json vision_request(std::string_view model, const std::string& prompt,
                              const std::vector<std::string>& urls, bool local) {
  nlohmann::json content = nlohmann::json::array();
  content.push_back({{"text", prompt}, {"type", "text"}});
  for (const auto& url : urls) {
    // The double braces matter: {{"url", url}} makes an object with the member url, while {"url",
    // url} would make an array of two strings.
    content.push_back({{"image_url", {{"url", url}}}, {"type", "image_url"}});
  }
  nlohmann::json body{
      {"max_tokens", kVisionMaxTokens},
      {"messages", nlohmann::json::array({{{"content", std::move(content)}, {"role", "user"}}})},
      {"model", model}};
  if (local) body["temperature"] = kLocalVisionTemperature;
  return body;
}

// The trimmed message content of the first choice; empty when the reply has none.
std::optional<std::string> reply_content(const std::string& body) {
  // Two failures stay apart: text that is not JSON gives nullopt, which callers report as an
  // error, while JSON without usable content, such as {"choices": []}, gives an empty string,
  // which digest_media treats as no answer.
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) return std::nullopt;
  const auto* content = [&]() -> const nlohmann::json* {
    if (!reply.is_object()) return nullptr;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
    const auto& first = (*choices)[0];
    if (!first.is_object()) return nullptr;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return nullptr;
    const auto c = message->find("content");
    if (c == message->end() || !c->is_string()) return nullptr;
    return &*c;
  }();
  if (content == nullptr) return std::string();
  return std::string(util::trim_unicode_whitespace(content->get_ref<const std::string&>()));
}

// Gets a llama server for the weight found in the folder, then posts the request to it over
// loopback without a key. The first failing step ends the call with its error. The server's device
// label is returned as the model name.
Result<VisionAnswer> local_vision(const fs::path& folder, const models::ModelConfig& config,
                                  const nlohmann::json& body) {
  const auto weight = models::find_gguf_weight(folder);
  if (!weight) {
    return fail(CoreError::model(
        fmt::format("No vision .gguf weight found in '{}'", error::lossy_path(folder))));
  }
  const auto projector = models::find_vision_gguf_files(folder);
  const auto* local = std::get_if<models::LocalModelConfig>(&config.mode);
  // The vision folder may be set while the mode is an API one; local is then null and cpu_only
  // stays false.
  const bool cpu_only = local != nullptr && local->compute_mode == models::ComputeMode::CpuOnly;
  auto server = models::ensure_llama_server(models::vision_llama_servers(), *weight, projector,
                                            false, cpu_only);
  if (!server) return fail(server.error());
  const auto url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", server->port);
  auto reply = platform::http_post_json(url, body.dump(), std::nullopt, kLocalVisionTimeout);
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return fail(CoreError::model(fmt::format("GGUF vision error {}: {}",
                                             platform::status_line(reply->status), reply->body)));
  }
  auto content = reply_content(reply->body);
  if (!content) return fail(CoreError::model("GGUF vision reply is not JSON"));
  return VisionAnswer{std::move(*content), server->device_label};
}

// api.vision_model must hold a value, since it is dereferenced for the model label; run_vision
// checks this first.
Result<VisionAnswer> api_vision(const models::ApiModelConfig& api, const nlohmann::json& body) {
  // The key goes only to the configured host: a redirect is an answer, never followed.
  auto reply = platform::http_post_json(vision_endpoint_url(api.endpoint_url), body.dump(),
                                        models::resolve_api_key(api), kApiVisionTimeout, false);
  if (!reply) return fail(reply.error());
  // With redirects off, a 302 arrives here as a status above 299 and becomes an error.
  if (reply->status < 200 || reply->status > 299) {
    return fail(CoreError::model(
        fmt::format("Vision API returned {}", platform::status_line(reply->status))));
  }
  auto content = reply_content(reply->body);
  if (!content) return fail(CoreError::model("Vision API reply is not JSON"));
  return VisionAnswer{std::move(*content), fmt::format("api:{}", *api.vision_model)};
}

// The route the configuration chooses, or nothing when it names none. A local folder wins and
// its failure is final: no silent switch to a remote endpoint.
std::optional<Result<VisionAnswer>> run_vision(const models::ModelConfig& config,
                                               const std::string& prompt,
                                               const std::vector<std::string>& urls) {
  // Callers see three outcomes: nullopt for no configured route, a failed Result for a route that
  // broke, or an answer. A vision_path that is not a directory does not count as a local route,
  // and the API settings are looked at next.
  if (config.vision_path && is_directory_followed(*config.vision_path)) {
    return local_vision(*config.vision_path, config,
                        vision_request(kLocalVisionModel, prompt, urls, true));
  }
  const auto* api = std::get_if<models::ApiModelConfig>(&config.mode);
  if (api != nullptr && api->vision_model &&
      !util::trim_unicode_whitespace(*api->vision_model).empty()) {
    return api_vision(*api, vision_request(*api->vision_model, prompt, urls, false));
  }
  return std::nullopt;
}

std::string fallback_description(const fs::path& file, std::string_view kind,
                                 std::uint64_t keyframes, const std::optional<std::string>& probe) {
  const auto name_text = file.filename().string();
  const std::string name =
      util::is_valid_utf8(name_text) && !name_text.empty() ? name_text : "media";
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // On failure file_size returns the largest value of its type, which would be printed as the
  // size; 0 is shown instead.
  if (ec) size = 0;
  // Only a video mentions frames: with three of them and no probe text, the bracket reads `(video,
  // 1000 bytes, 3 video keyframe(s) extracted)`.
  const std::string frames = kind == "video" && keyframes > 0
                                 ? fmt::format(", {} video keyframe(s) extracted", keyframes)
                                 : std::string();
  const std::string profile = probe ? fmt::format(", {}", *probe) : std::string();
  return fmt::format(
      "Media '{}' ({}, {} bytes{}{}). Visual digest ready \u2014 attach active Vision GGUF model "
      "(Settings -> AI Models) or LM Studio vision model for full semantic pixel description.",
      name, kind, size, frames, profile);
}

// The file lies in an isolated project (by name, through its links, a bind mount or the
// repository it belongs to): its description must not cross the isolation wall into the shared
// database.
bool inside_isolated_project(const fs::path& file) {
  return storage::is_isolated_project(file);
}

}  // namespace

nlohmann::json MediaDigestResult::to_json() const {
  return record_kit::write_record(*this);
}

// Accepts a base with or without the version part: `host/v1/` and `host` both become
// `host/v1/chat/completions`, so /v1 is not doubled.
std::string vision_endpoint_url(std::string_view endpoint_url) {
  const auto base = models::trim_trailing_slashes(endpoint_url);
  if (base.ends_with("/v1")) return fmt::format("{}/chat/completions", base);
  return fmt::format("{}/v1/chat/completions", base);
}

// Three things fail the call: a path that is not a regular file, an error from the video format
// probe, and a failed hash. Reported errors from the cache, the vision route or the store are
// passed over, with a debug message at most, and a digest is still returned.
Result<MediaDigestResult> digest_media(const fs::path& home, storage::DbRouter& db,
                                       const models::ModelConfig& config, const fs::path& file,
                                       const std::optional<std::string>& prompt_hint) {
  // Looked at without opening it: opening a FIFO waits for a writer, and a device is no media.
  if (const auto kind = file_kind_followed(file); kind != fs::file_type::regular) {
    const bool present = kind != fs::file_type::not_found && kind != fs::file_type::directory;
    const std::string shown = error::lossy_path(file);
    return fail(CoreError::config(present
                                      ? fmt::format("Media file '{}' is not a regular file", shown)
                                      : fmt::format("Media file '{}' does not exist", shown)));
  }
  MediaDigestResult result;
  result.file_path = error::lossy_path(file);
  result.media_kind = classify_media_kind(file);
  // A video in a format that would make ffmpeg read other files is refused before anything of
  // it is cached or sent; nothing known (no ffprobe) means no keyframes.
  std::optional<std::string> no_format;
  // Holds three states: an error, a known format, or success without a format. Keyframes are
  // extracted only for a known format; a file that is not a video stays in the last state.
  Result<std::optional<std::string>> video_format = no_format;
  if (result.media_kind == "video") {
    video_format = probe_media_format(file);
    if (!video_format) return fail(video_format.error());
  }
  auto hash = media_content_hash(file);
  if (!hash) return fail(hash.error());
  result.media_hash = std::move(*hash);

  const fs::path shared_db = home / "shared.db";
  // A Result around an optional: an error is logged and treated as a miss, an empty optional is a
  // plain miss, and a filled one ends the call. Path and kind stay those of this call; summary,
  // counts and model come from the row.
  if (auto cached = storage::lookup_media_digest(shared_db, result.media_hash); cached && *cached) {
    result.cache_hit = true;
    result.summary = std::move((*cached)->summary);
    // Clamped before the cast: a stored -1 would otherwise turn into 18446744073709551615.
    result.keyframe_count =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*cached)->keyframe_count));
    result.approx_tokens =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*cached)->approx_tokens));
    result.model_used = std::move((*cached)->model_used);
    return result;
  } else if (!cached) {
    spdlog::debug("Media digest cache lookup failed: {}", cached.error().message());
  }

  std::vector<fs::path> frames;
  std::optional<fs::path> keyframe_dir;
  platform::FileLock keyframe_lock;
  if (result.media_kind == "image") {
    frames.push_back(file);
    result.keyframe_count = 1;
  } else if (result.media_kind == "video" && video_format && *video_format) {
    // A fresh folder per call keeps parallel digests apart. Its UUID name is also what
    // sweep_tmp_media looks for, so another naming scheme would leave leftovers behind.
    keyframe_dir = home / kTmpMediaDir / util::new_uuid_string();
    // Held while the folder is in use, so the start-up sweep of another process leaves it be.
    if (keyframe_lock.acquire(*keyframe_dir / kKeyframeLockName)) {
      frames = extract_video_keyframes(file, *keyframe_dir, **video_format, kVideoKeyframes);
    }
    result.keyframe_count = frames.size();
  }
  const auto probe = probe_media_info(file);
  const auto prompt = build_prompt(result.media_kind, prompt_hint);

  result.model_used = std::string(kStructuralModel);
  std::optional<std::string> vision_summary;
  if (!frames.empty()) {
    const auto urls = image_data_url(frames);
    if (!urls.empty()) {
      // An optional around a Result. No route or an empty summary leaves the structural model name
      // in place without a message; a failed route does the same but is logged.
      if (auto answer = run_vision(config, prompt, urls)) {
        if (*answer && !(*answer)->summary.empty()) {
          vision_summary = std::move((*answer)->summary);
          result.model_used = std::move((*answer)->model_used);
        } else if (!*answer) {
          spdlog::debug("Vision digest fell back: {}", answer->error().message());
        }
      }
    }
  }
  if (keyframe_dir) {
    std::error_code ec;
    // Deleted before the lock is released; the other way round, a sweep could take the lock and
    // delete the folder at the same time.
    fs::remove_all(*keyframe_dir, ec);
    keyframe_lock.release();
  }

  const std::string summary =
      vision_summary ? *vision_summary
                     : fallback_description(file, result.media_kind, result.keyframe_count, probe);
  // Applies to both sources, since a model may repeat text seen in the image and the fallback
  // contains the file name. Tokens are counted afterwards, so the number belongs to the text
  // returned and stored.
  result.summary = redact::sanitize_untrusted_text(summary);
  result.approx_tokens = core::estimate_tokens(result.summary);

  // Must come before both writes below, because the cache row and the chunk, with project `global`
  // and visibility `shared`, go to the shared database.
  if (inside_isolated_project(file)) return result;
  auto shared = db.get_shared_store();
  if (!shared) return result;

  storage::MediaDigestRow row{result.media_hash,
                              result.file_path,
                              result.media_kind,
                              result.summary,
                              static_cast<std::int64_t>(result.keyframe_count),
                              static_cast<std::int64_t>(result.approx_tokens),
                              result.model_used,
                              util::now_rfc3339()};
  if (auto stored = storage::store_media_digest(shared_db, row); !stored) {
    spdlog::debug("Media digest not cached: {}", stored.error().message());
  }

  storage::MemoryChunk chunk;
  // The id takes the first 12 characters of the content hash: one starting 3fa9c1d20b7e gives
  // `media:3fa9c1d20b7e`. The same content gets the same id under another path; doc_hash holds the
  // full hash.
  chunk.id = fmt::format("media:{}", result.media_hash.substr(0, 12));
  chunk.doc_path = fmt::format("media://{}", result.file_path);
  chunk.doc_hash = result.media_hash;
  chunk.chunk_index = 0;
  chunk.kind = "doc";
  chunk.content = result.summary;
  chunk.agent_id = std::string(core::kBuiltInAgentId);
  chunk.project_id = "global";
  chunk.visibility = "shared";
  chunk.token_count = static_cast<std::int64_t>(result.approx_tokens);
  chunk.metadata_json = nlohmann::json{
      {"keyframe_count", result.keyframe_count},
      {"media_kind", result.media_kind},
      {"model_used",
       result.model_used}}.dump();
  if (auto upserted =
          storage::upsert_chunk_with_vector(*(*shared)->store, std::move(chunk), std::nullopt);
      !upserted) {
    spdlog::debug("Media digest chunk not stored: {}", upserted.error().message());
  }
  return result;
}

namespace {

// The hyphenated lower-case form new_uuid_string gives: 8-4-4-4-12 hexadecimal digits.
bool is_uuid_name(std::string_view name) {
  // 36 is 32 hexadecimal digits plus 4 dashes. Each group adds its length and one dash, so the
  // dashes sit at 8, then 8 + 1 + 4 = 13, then 18 and 23.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Deletes keyframe folders left behind under the root and returns how many went without an error.
// A folder qualifies only if it has a UUID name, is a real directory and is not locked; other
// entries stay.
std::size_t sweep_tmp_media(const fs::path& home) {
  const fs::path root = home / kTmpMediaDir;
  std::error_code ec;
  // symlink_status does not follow links: a root that is itself a link is left alone, as is a
  // missing one.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  std::vector<fs::path> leftovers;
  // An error from increment stops the loop, and the folders found so far are still handled. Paths
  // are collected first because it is unspecified whether a running iterator notices deleted
  // entries.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!is_uuid_name(it->path().filename().string())) continue;
    if (!fs::is_directory(it->symlink_status(e)) || e) continue;
    leftovers.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& folder : leftovers) {
    platform::FileLock lock;
    // A lock held elsewhere means the folder is still in use; it is skipped, not waited for.
    if (!lock.try_acquire(folder / kKeyframeLockName)) continue;
    // remove_all takes links away without following them.
    std::error_code e;
    fs::remove_all(folder, e);
    lock.release();
    if (!e) ++removed;
  }
  return removed;
}

}  // namespace zorv::media
