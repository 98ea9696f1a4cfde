#include <filesystem>

#include <fmt/format.h>

#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "error/core_error.hpp"
#include "media/media_digest.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/live_model_config.hpp"
#include "models/model_config.hpp"
#include "record_kit/record.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ActivateVisionModelCmdArgs {
  std::string model_path;
};

struct DigestMediaFileCmdArgs {
  std::string file_path;
  std::optional<std::string> prompt_hint;
};

struct SetRerankEnabledCmdArgs {
  bool enabled;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ActivateVisionModelCmdArgs,
                  required("modelPath", &R::model_path));

ZORV_COMMAND_ARGS(desktop::commands::DigestMediaFileCmdArgs, required("filePath", &R::file_path),
                  optional("promptHint", &R::prompt_hint));

ZORV_COMMAND_ARGS(desktop::commands::SetRerankEnabledCmdArgs, required("enabled", &R::enabled));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

// The operation saved the configuration under the update lock; the services read the live copy,
// which follows it here. The window sees a set API key only as "[REDACTED]".
CommandResult saved_config(app::ServiceContext& app, Result<models::ModelConfig> saved) {
  auto live = models::make_live(*app.model_config, std::move(saved));
  if (!live) return fail(live.error());
  return window_model_config(*live);
}

// A path the user typed, without its surrounding blanks. Only an absolute path names a file:
// a relative one would resolve against wherever the program happened to start.
std::optional<fs::path> user_path(const std::string& text) {
  const fs::path p(std::string(util::trim_unicode_whitespace(text)));
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

CommandResult set_rerank_enabled_cmd(DesktopState& state, SetRerankEnabledCmdArgs args) {
  auto& app = context_of(state);
  return saved_config(app, models::set_rerank_enabled(app.home, args.enabled));
}

CommandResult activate_vision_model_cmd(DesktopState& state, ActivateVisionModelCmdArgs args) {
  auto& app = context_of(state);
  const auto path = user_path(args.model_path);
  if (!path) {
    const std::string trimmed(util::trim_unicode_whitespace(args.model_path));
    return fail(
        CoreError::model(fmt::format("Vision model directory does not exist: {}", trimmed)));
  }
  std::error_code ec;
  const auto canonical = fs::canonical(*path, ec);
  return saved_config(app, models::activate_vision_model(app.home, ec ? *path : canonical));
}

CommandResult deactivate_vision_model_cmd(DesktopState& state) {
  auto& app = context_of(state);
  return saved_config(app, models::deactivate_vision_model(app.home));
}

CommandResult digest_media_file_cmd(DesktopState& state, DigestMediaFileCmdArgs args) {
  auto& app = context_of(state);
  // A copy: a model switch never waits for a digest that may run for minutes.
  const auto config = app.model_config->read();
  const auto path = user_path(args.file_path);
  if (!path) {
    const std::string trimmed(util::trim_unicode_whitespace(args.file_path));
    return fail(CoreError::config(fmt::format("Media file '{}' does not exist", trimmed)));
  }
  std::optional<std::string> hint;
  if (args.prompt_hint.has_value()) hint = *args.prompt_hint;
  auto digest = media::digest_media(app.home.root(), *app.db, config, *path, hint);
  if (!digest) return fail(digest.error());
  return record_kit::write_record_ordered(*digest);
}

constinit const CommandRoute route::activate_vision_model_cmd =
    with_args<ActivateVisionModelCmdArgs, commands::activate_vision_model_cmd>;
constinit const CommandRoute route::deactivate_vision_model_cmd =
    without_args<commands::deactivate_vision_model_cmd>;
constinit const CommandRoute route::digest_media_file_cmd =
    with_args<DigestMediaFileCmdArgs, commands::digest_media_file_cmd>;
constinit const CommandRoute route::set_rerank_enabled_cmd =
    with_args<SetRerankEnabledCmdArgs, commands::set_rerank_enabled_cmd>;

}  // namespace zorv::desktop::commands
