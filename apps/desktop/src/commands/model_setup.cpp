/*
 * Lets the window set up models: store a configuration, test an endpoint, check or open a folder,
 * and download catalog models, cancel a download or ask for a size. A new configuration is built
 * from the request and the current one under the update lock, saved, and returned in the window's
 * form. Downloads are tracked in a registry in the desktop state, which maps a model id to a
 * cancel token under a mutex; starting and cancelling meet only there. A finished download of an
 * embed or vision model is activated and put into the live configuration.
 */
#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "compute/gpu_probe.hpp"
#include "core/contained_path.hpp"
#include "desktop_state.hpp"
#include "models/catalog/model_catalog.hpp"
#include "models/download/model_download.hpp"
#include "models/embedder/embedder.hpp"
#include "models/hub/hf_hub.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/live_model_config.hpp"
#include "models/model_config.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "platform/home_dir.hpp"
#include "platform/process.hpp"
#include "record_kit/record.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {
namespace {

// A download format is named as the model hub spells it.
record_kit::DecodeStatus decode_download_format(const util::Json& v,
                                                models::ModelDownloadFormat& out) {
  // A value that is not a string, or a name the parser does not know, returns its error text
  // before out is written, so a failed decode leaves the argument as it was.
  std::string text;
  if (auto s = record_kit::ValueTraits<std::string>::decode(v, text); !s) return s;
  auto format = models::parse_download_format(text);
  if (!format) return std::unexpected(format.error().text());
  out = *format;
  return {};
}
// The overload for an optional field. The same function name is given for both commands that take
// a format, and the field's type picks the version; this one leaves the decoding to the other, so
// both accept exactly the same names.
record_kit::DecodeStatus decode_download_format(const util::Json& v,
                                                std::optional<models::ModelDownloadFormat>& out) {
  models::ModelDownloadFormat format{};
  if (auto s = decode_download_format(v, format); !s) return s;
  out = format;
  return {};
}

// The set-up the window sends, decoded by the model configuration's own reader.
record_kit::DecodeStatus decode_model_input_arg(const util::Json& v,
                                                models::SetModelConfigInput& out) {
  // The reader's error is reduced to its text, because a decode status carries only a message.
  auto input = models::set_model_config_input_from_value(v);
  if (!input) return std::unexpected(input.error().text());
  out = std::move(*input);
  return {};
}

}  // namespace

// The arguments of the commands below, in the order they are checked.
struct CancelModelDownloadArgs {
  std::string model_id;
};

struct CheckModelEndpointCmdArgs {
  std::string endpoint_url;
};

struct OpenModelFolderArgs {
  std::string folder_path;
};

struct ProbeCatalogModelSizeCmdArgs {
  std::string model_id;
  models::ModelDownloadFormat format;
};

struct SetModelConfigArgs {
  models::SetModelConfigInput input;
};

struct StartModelDownloadArgs {
  std::string model_id;
  // Optional here, unlike in the size probe: a download can fall back on the catalog entry's
  // default format.
  std::optional<models::ModelDownloadFormat> format;
};

struct ValidateModelFolderArgs {
  std::string folder_path;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::CancelModelDownloadArgs, required("modelId", &R::model_id));

ZORV_COMMAND_ARGS(desktop::commands::CheckModelEndpointCmdArgs,
                  required("endpointUrl", &R::endpoint_url));

ZORV_COMMAND_ARGS(desktop::commands::OpenModelFolderArgs, required("folderPath", &R::folder_path));

ZORV_COMMAND_ARGS(desktop::commands::ProbeCatalogModelSizeCmdArgs,
                  required("modelId", &R::model_id),
                  decoded_by(required("format", &R::format),
                             &desktop::commands::decode_download_format));

ZORV_COMMAND_ARGS(desktop::commands::SetModelConfigArgs,
                  decoded_by(required("input", &R::input),
                             &desktop::commands::decode_model_input_arg));

ZORV_COMMAND_ARGS(desktop::commands::StartModelDownloadArgs, required("modelId", &R::model_id),
                  decoded_by(optional("format", &R::format),
                             &desktop::commands::decode_download_format));

ZORV_COMMAND_ARGS(desktop::commands::ValidateModelFolderArgs,
                  required("folderPath", &R::folder_path));

}  // namespace zorv::record_kit

namespace zorv::record_kit {

ZORV_RECORD(models::ModelFolderValidation, "ModelFolderValidation", required("valid", &R::valid),
            required("has_onnx", &R::has_onnx), required("has_gguf", &R::has_gguf),
            required("has_tokenizer", &R::has_tokenizer),
            required("detected_files", &R::detected_files), required("message", &R::message));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadProgressEvent = "zorv://model-download-progress";

// Absent, empty and whitespace-only all count as blank, so a cleared form field is treated like
// one that was not sent.
bool is_blank(const std::optional<std::string>& text) {
  return !text || util::is_blank(*text);
}

// A path the user picked or typed ("~" is their home), as an absolute path with its links
// resolved where it exists; a relative one would be read against the program's working folder,
// which the user never chose.
std::optional<fs::path> user_path(std::string_view text) {
  const fs::path path(
      std::string(util::trim_unicode_whitespace(platform::expand_home_prefix(text))));
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a folder
  // that is not there yet still gets a path. If resolving fails, the path is only tidied as text:
  // "/a/b/../c" becomes "/a/c" without looking at the disk.
  auto resolved = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

// Expands and trims just as user_path does, so the two agree on what is relative: "models/x" is,
// "~/x" is not once the home is filled in. Empty text also counts as relative, so callers deal
// with blank input before asking.
bool is_relative(std::string_view text) {
  return !fs::path(std::string(util::trim_unicode_whitespace(platform::expand_home_prefix(text))))
              .is_absolute();
}

// The key was sent, so its refusal says what is wrong with the path, not that it is missing.
std::string not_absolute(std::string_view what, std::string_view text) {
  return fmt::format("{} '{}' must be an absolute path", what, util::trim_unicode_whitespace(text));
}

std::optional<fs::path> existing_user_path(std::string_view text) {
  auto path = user_path(text);
  std::error_code ec;
  // Gives nullopt both for a relative path and for one that does not exist, so callers that want
  // separate messages test is_relative first. An error during the check counts as "does not
  // exist".
  if (!path || !fs::exists(*path, ec)) return std::nullopt;
  return path;
}

// The configuration a new set-up starts from; full-text only when the stored one is unreadable.
models::ModelConfig current_config(const core::HomeLayout& home) {
  auto loaded = models::load_model_config(home);
  return loaded ? std::move(*loaded) : models::ModelConfig{};
}

// The key the new api set-up sends. The window only ever sees "[REDACTED]" for a stored key, so
// that text, like a blank field, means "keep the key I have", but only towards the endpoint the
// key was stored for: a key is never carried to another service.
Result<std::optional<std::string>> api_key_for(const models::SetModelConfigInput& input,
                                               const models::ModelConfig& current,
                                               const core::HomeLayout& home) {
  // The blank test comes first and also covers an absent key, so the comparison after it never
  // reads an empty optional.
  const bool keep = is_blank(input.api_key) || *input.api_key == models::kRedacted;
  if (!keep) return input.api_key;
  const auto* api = std::get_if<models::ApiModelConfig>(&current.mode);
  // The endpoint texts must be equal character for character; a trailing slash alone makes it
  // another endpoint. In that case, or if the current mode is not api, the result is a success
  // without a key, and the user has to enter one again.
  if (api == nullptr || !input.endpoint_url || api->endpoint_url != *input.endpoint_url) {
    return std::optional<std::string>{};
  }
  // The key in the loaded configuration comes first; the stored one is read only when the
  // configuration carries none. That read can fail, which is why this function returns a Result.
  if (api->api_key) return api->api_key;
  return models::read_stored_api_key(home);
}

// The new configuration, or the text the window shows when the input cannot be stored.
Answer<models::ModelConfig> build_config(const models::SetModelConfigInput& input,
                                         const models::ModelConfig& current,
                                         const core::HomeLayout& home) {
  models::ModelConfig next;
  // The new configuration starts empty, and only the vision path and the rerank flag are taken
  // over from the current one. A blank vision path in the request therefore keeps the old one and
  // does not clear it.
  next.vision_path = current.vision_path;
  if (!is_blank(input.vision_path)) {
    auto path = user_path(util::trim_unicode_whitespace(*input.vision_path));
    if (!path) return refuse(not_absolute("Vision model path", *input.vision_path));
    next.vision_path = std::move(*path);
  }
  next.rerank_enabled = input.rerank_enabled.value_or(current.rerank_enabled);
  // Any mode text other than "local_path" and "api" leaves the mode at its default, which is
  // full-text only.
  if (input.mode == "local_path") {
    models::LocalModelConfig local;
    if (!is_blank(input.embed_path)) {
      // Tested before the existence check so that the user learns which of the two is wrong. Of
      // the paths accepted here, only the embed path has to exist already; the vision and rerank
      // paths only have to be absolute.
      if (is_relative(*input.embed_path)) {
        return refuse(not_absolute("Selected local model path", *input.embed_path));
      }
      auto path = existing_user_path(*input.embed_path);
      if (!path) {
        return refuse(
            fmt::format("Selected local model path '{}' does not exist", *input.embed_path));
      }
      local.embed_path = std::move(*path);
    }
    if (!is_blank(input.rerank_path)) {
      auto path = user_path(util::trim_unicode_whitespace(*input.rerank_path));
      if (!path) return refuse(not_absolute("Rerank model path", *input.rerank_path));
      local.rerank_path = std::move(*path);
    }
    // Taken from the request or the default, never from the current configuration, so a request
    // that leaves it out resets an earlier choice.
    local.compute_mode = input.compute_mode.value_or(models::ComputeMode::CudaFirst);
    next.mode = std::move(local);
  } else if (input.mode == "api") {
    if (is_blank(input.endpoint_url)) return refuse("API endpoint URL is required");
    models::ApiModelConfig api;
    api.endpoint_url = *input.endpoint_url;
    // The current configuration is used for the key alone; the other api settings come from the
    // request or a default.
    auto key = api_key_for(input, current, home);
    if (!key) return fail(key.error());
    api.api_key = std::move(*key);
    api.embed_model = is_blank(input.embed_model) ? "nomic-embed-text" : *input.embed_model;
    // A blank rerank or vision model is left unset here. Whatever the current configuration names
    // is not carried over, so the window has to send these again to keep them.
    if (!is_blank(input.rerank_model)) api.rerank_model = input.rerank_model;
    if (!is_blank(input.vision_model)) api.vision_model = input.vision_model;
    api.provider_hint = input.provider_hint.value_or(models::ApiProviderHint::Auto);
    next.mode = std::move(api);
  }
  return next;
}

// Removes the registry entry of a finished download, unless a newer download of the same
// model has taken the id since: that one must stay cancellable.
void unregister_download(DesktopState& state, const std::string& id, const CancelToken& token) {
  std::lock_guard lock(state.download_cancels_mutex);
  const auto it = state.download_cancels.find(id);
  // The id alone is not enough. If download A is replaced by B under the same id, A still ends up
  // here, finds B's entry, sees a different stop token and leaves it alone. After a cancel the
  // entry is already gone, and nothing happens.
  if (it != state.download_cancels.end() && it->second.stop_token() == token.stop_token()) {
    state.download_cancels.erase(it);
  }
}

Result<models::ModelConfig> activate_downloaded(const core::HomeLayout& home,
                                                const models::CatalogEntry& entry,
                                                const fs::path& target) {
  // The caller lets only the kinds "embed" and "vision" through, so whatever is not "embed" here
  // is a vision model. A new kind allowed there needs its own branch here.
  if (entry.kind == "embed") return models::activate_installed_model(home, target);
  return models::activate_vision_model(home, target);
}

}  // namespace

// The model code writes its window form as text, so the text is parsed back into a value for the
// answer. A failure in either step becomes an error answer.
CommandResult window_model_config(const models::ModelConfig& config) {
  auto text = models::model_config_window_json(config);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  return std::move(*value);
}

CommandResult set_model_config(DesktopState& state, SetModelConfigArgs args) {
  auto& app = context_of(state);
  const models::SetModelConfigInput* input = &args.input;
  models::ModelConfig next;
  {
    // Load, change and save as one step, so that a switch made meanwhile is not lost.
    auto lock = models::lock_model_config_updates();
    // Has to be loaded after the lock is taken; a copy read earlier could miss a switch made in
    // between, and saving would then undo it.
    const auto current = current_config(state.home);
    auto built = build_config(*input, current, state.home);
    // build_config already returns the text meant for the window, so its error is passed on
    // unchanged, and nothing has been saved at this point.
    if (!built) return std::unexpected(built.error());
    auto saved = models::save_live_config(state.home, *app.model_config, std::move(*built));
    if (!saved) return fail(saved.error());
    // The answer is made from what the save returned, not from what was built, and only after the
    // block has released the lock.
    next = std::move(*saved);
  }
  return window_model_config(next);
}

// Asked before an endpoint is stored, so that one where nothing listens is said so first.
CommandResult check_model_endpoint_cmd(DesktopState&, CheckModelEndpointCmdArgs args) {
  if (auto answered = models::check_api_endpoint(args.endpoint_url); !answered) {
    return fail(answered.error());
  }
  return json::Value(true);
}

CommandResult validate_model_folder(DesktopState&, ValidateModelFolderArgs args) {
  const std::string raw = args.folder_path;
  const std::string_view trimmed = util::trim_unicode_whitespace(raw);
  models::ModelFolderValidation result;
  // Blank text skips this branch, because is_relative would call it relative; it ends in the last
  // branch as a folder that does not exist. All refusals are put in the record's message, so the
  // command itself still succeeds and the window can show the reason beside the field.
  if (!trimmed.empty() && is_relative(trimmed)) {
    result.message = not_absolute("Folder", trimmed);
  } else if (auto path = existing_user_path(trimmed)) {
    result = models::check_model_folder(*path);
  } else {
    result.message = fmt::format("Folder '{}' does not exist", trimmed);
  }
  return record_kit::write_record_ordered(result);
}

CommandResult open_model_folder(DesktopState& state, OpenModelFolderArgs args) {
  const fs::path models_dir = state.home.models_dir();
  std::error_code ec;
  // The models folder may not exist before the first download, so it is created before the
  // requested path is resolved against it. A folder that is already there is not an error.
  fs::create_directories(models_dir, ec);
  if (ec) return refuse(ec.message());
  const std::string raw = args.folder_path;
  auto resolved =
      core::resolve_contained_path(models_dir, fs::path(util::trim_unicode_whitespace(raw)));
  // A path that does not resolve is refused before the next step, so no folder is created for it.
  if (!resolved) return fail(resolved.error());
  fs::create_directories(*resolved, ec);
  if (ec) return refuse(ec.message());
  // The callback owns a copy of the path text, so it does not depend on the local result still
  // being alive when it runs. Both this callback and the check below only log: the folder exists
  // by now, and its path is the answer even if no file browser could be shown.
  auto opened = platform::open_folder(*resolved, [folder = resolved->string()](const auto& why) {
    spdlog::warn("Could not show the folder {} in the file browser: {}", folder, why);
  });
  if (!opened) {
    spdlog::warn("Could not show the folder {} in the file browser: {}", resolved->string(),
                 opened.error().message());
  }
  return json::Value(resolved->string());
}

CommandResult start_model_download(DesktopState& state, StartModelDownloadArgs args) {
  const std::string id = args.model_id;
  auto catalog = models::model_catalog();
  if (!catalog) return fail(catalog.error());
  const models::CatalogEntry* found = models::find_catalog_entry(*catalog, id);
  if (found == nullptr) return refuse(fmt::format("Unknown model preset '{}'", id));
  const models::CatalogEntry entry = *found;
  // A format in the request wins. Otherwise the catalog's default decides, in any letter case:
  // "ONNX" gives Onnx, and any default other than onnx gives Gguf.
  models::ModelDownloadFormat format = models::ModelDownloadFormat::Gguf;
  if (args.format) {
    format = *args.format;
  } else if (util::ascii_iequals(entry.default_format, "onnx")) {
    format = models::ModelDownloadFormat::Onnx;
  }

  // The budget follows the machine as it is now; only the mirror is kept of the copy.
  const auto profile = compute::probe_machine_profile(state.home);
  auto prefs = state.ui_prefs->read();
  ui_prefs::apply_runtime_budget(prefs, profile);
  const std::optional<std::string> mirror = prefs.hf_mirror_url;

  // The registry gets a copy of this token while the download listens to the stop token of this
  // one, so cancelling through the registry's copy has to reach the download here.
  CancelToken token;
  {
    std::lock_guard lock(state.download_cancels_mutex);
    // try_emplace leaves an existing entry as it is and points to it, so the earlier download's
    // token can still be cancelled before it is overwritten. Both steps happen under one lock, so
    // no other command sees the id between them.
    auto [it, inserted] = state.download_cancels.try_emplace(id, token);
    if (!inserted) {
      // A second start of the same model replaces the first, which ends cancelled.
      it->second.cancel();
      it->second = token;
    }
  }
  // Runs after the registry lock is released. If the lock were held here, a cancel request would
  // wait for the very download it is meant to stop, and no other download could start.
  auto result = models::run_model_download(
      state.home.models_dir(), entry, format, mirror,
      [&state](const models::ModelDownloadProgress& p) {
        state.send_event(kDownloadProgressEvent, models::download_progress_json(p));
      },
      token.stop_token());
  // Comes before the result is checked, so a failed or cancelled download is removed from the
  // registry as well.
  unregister_download(state, id, token);
  if (!result) return fail(result.error());

  // Models of other kinds are downloaded but not made active.
  if (entry.kind == "embed" || entry.kind == "vision") {
    // A folder that fails the check does not fail the command: the download result is returned as
    // usual and the active model stays as it was. A failed activation does end in an error,
    // although the files are already in place.
    if (models::check_model_folder(result->target_dir).valid) {
      auto activated = activate_downloaded(state.home, entry, result->target_dir);
      if (!activated) return fail(activated.error());
      // Activation works on the home folder and returns the new configuration; without this step
      // the running program would go on using the old live one.
      context_of(state).model_config->replace(*activated);
    }
  }
  return models::download_result_json(*result);
}

CommandResult cancel_model_download(DesktopState& state, CancelModelDownloadArgs args) {
  const std::string id = args.model_id;
  std::optional<CancelToken> token;
  {
    std::lock_guard lock(state.download_cancels_mutex);
    // extract finds and removes the entry in one step, so a second cancel of the same id finds
    // nothing. The token is moved out and cancelled only after the mutex is released, so nothing
    // set off by the cancel runs under the registry lock.
    if (auto node = state.download_cancels.extract(id)) token = std::move(node.mapped());
  }
  if (token) token->cancel();
  // False means that no download was registered under this id, which is an ordinary answer and not
  // an error. True means the stop was requested, not that the download has already ended.
  return json::Value(token.has_value());
}

CommandResult probe_catalog_model_size_cmd(DesktopState& state, ProbeCatalogModelSizeCmdArgs args) {
  const std::string id = args.model_id;
  const models::ModelDownloadFormat* format = &args.format;
  auto catalog = models::model_catalog();
  if (!catalog) return fail(catalog.error());
  const models::CatalogEntry* entry = models::find_catalog_entry(*catalog, id);
  // An id that is not in the catalog is refused here, before an HTTP client is built.
  if (entry == nullptr) return refuse(fmt::format("Unknown model '{}'", id));
  // The same mirror preference that a download uses, so the size is asked of the same source.
  const std::optional<std::string> mirror = state.ui_prefs->read().hf_mirror_url;
  auto probe =
      models::probe_catalog_model_size(mirror, models::build_model_http_client(), *entry, *format);
  if (!probe) return fail(probe.error());
  return models::catalog_size_probe_json(*probe);
}

// constinit requires each route to be initialised at compile time, so a route can be read during
// start-up whatever order the source files are initialised in.
constinit const CommandRoute route::cancel_model_download =
    with_args<CancelModelDownloadArgs, commands::cancel_model_download>;
constinit const CommandRoute route::check_model_endpoint_cmd =
    with_args<CheckModelEndpointCmdArgs, commands::check_model_endpoint_cmd>;
constinit const CommandRoute route::open_model_folder =
    with_args<OpenModelFolderArgs, commands::open_model_folder>;
constinit const CommandRoute route::probe_catalog_model_size_cmd =
    with_args<ProbeCatalogModelSizeCmdArgs, commands::probe_catalog_model_size_cmd>;
constinit const CommandRoute route::set_model_config =
    with_args<SetModelConfigArgs, commands::set_model_config>;
constinit const CommandRoute route::start_model_download =
    with_args<StartModelDownloadArgs, commands::start_model_download>;
constinit const CommandRoute route::validate_model_folder =
    with_args<ValidateModelFolderArgs, commands::validate_model_folder>;

}  // namespace zorv::desktop::commands
