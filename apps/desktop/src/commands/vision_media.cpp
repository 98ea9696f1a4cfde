#include <filesystem>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "error/core_error.hpp"
#include "handler/app_state.hpp"
#include "media/media_digest.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/model_config.hpp"
#include "record_kit/record.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

std::string no_app_state() {
  return CoreError::internal("application state is not built").message();
}

// The operation saved the configuration under the update lock; the services read the live copy,
// which follows it here. The window sees a set API key only as "[REDACTED]".
CommandResult saved_config(handler::ZorvAppState& app, Result<models::ModelConfig> saved) {
  if (!saved) return std::unexpected(saved.error().message());
  handler::replace_model_config(app, *saved);
  return window_model_config(*saved);
}

// A path the user typed, without its surrounding blanks. Only an absolute path names a file:
// a relative one would resolve against wherever the program happened to start.
std::optional<fs::path> user_path(const json::Value& text) {
  const fs::path p(std::string(util::trim_unicode_whitespace(text.get<std::string>())));
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

CommandResult set_rerank_enabled_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app) return std::unexpected(no_app_state());
  return saved_config(*app, models::set_rerank_enabled(app->home, args["enabled"].get<bool>()));
}

CommandResult activate_vision_model_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app) return std::unexpected(no_app_state());
  const auto path = user_path(args["modelPath"]);
  if (!path) {
    const std::string trimmed(util::trim_unicode_whitespace(args["modelPath"].get<std::string>()));
    return std::unexpected(
        CoreError::model(fmt::format("Vision model directory does not exist: {}", trimmed))
            .message());
  }
  std::error_code ec;
  const auto canonical = fs::canonical(*path, ec);
  return saved_config(*app, models::activate_vision_model(app->home, ec ? *path : canonical));
}

CommandResult deactivate_vision_model_cmd(DesktopState& state, const json::Value&) {
  const auto app = state.core->app_state;
  if (!app) return std::unexpected(no_app_state());
  return saved_config(*app, models::deactivate_vision_model(app->home));
}

CommandResult digest_media_file_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app || !app->db) return std::unexpected(no_app_state());
  // A copy: a model switch never waits for a digest that may run for minutes.
  const auto config = handler::read_model_config(*app);
  const auto path = user_path(args["filePath"]);
  if (!path) {
    const std::string trimmed(util::trim_unicode_whitespace(args["filePath"].get<std::string>()));
    return std::unexpected(
        CoreError::config(fmt::format("Media file '{}' does not exist", trimmed)).message());
  }
  std::optional<std::string> hint;
  if (args.contains("promptHint")) hint = args["promptHint"].get<std::string>();
  auto digest = media::digest_media(app->home.root(), *app->db, config, *path, hint);
  if (!digest) return std::unexpected(digest.error().message());
  return record_kit::write_record_ordered(*digest);
}

}  // namespace zorv::desktop::commands
