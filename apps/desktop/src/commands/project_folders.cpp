#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "core/contained_path.hpp"
#include "desktop_state.hpp"
#include "error/core_error.hpp"
#include "federation/redact/sanitize.hpp"
#include "guardrails/branch_policy.hpp"
#include "health.hpp"
#include "platform/confined_file.hpp"
#include "storage/db_router.hpp"
#include "storage/shared_db.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerFolder = ".zorv";
constexpr std::string_view kMarkerName = "isolated";
constexpr std::string_view kMarkerContent = "nda=true\n";
constexpr std::string_view kPolicyName = "config.json";

Result<std::shared_ptr<storage::DbRouter>> router_of(const DesktopState& state) {
  if (!state.core || !state.core->app_state || !state.core->app_state->db) {
    return fail(CoreError::internal("application state is not built"));
  }
  return state.core->app_state->db;
}

// The name the window shows: the folder's own name, cleaned like any outside text.
std::string display_name_of(const fs::path& root) {
  const std::string name = root.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) return "Project";
  auto clean = federation::redact::sanitize_untrusted_text(name);
  return clean.empty() ? "Project" : clean;
}

// A personal branch style puts the user's namespace, ending in exactly one slash, before
// every template; otherwise the templates start at the branch kind.
std::string branch_namespace(const ui_prefs::UiPrefs& prefs) {
  if (prefs.branch_style != ui_prefs::BranchStyle::Personal || prefs.branch_namespace.empty()) {
    return "";
  }
  std::string ns = prefs.branch_namespace;
  while (ns.ends_with('/')) ns.pop_back();
  return ns + "/";
}

std::expected<fs::path, std::string> locate(const fs::path& root, std::string_view name) {
  auto path = core::resolve_contained_path(root, fs::path(kMarkerFolder) / name);
  if (!path) return std::unexpected(path.error().message());
  return *path;
}

CommandResult registry_answer(DesktopState& state) {
  auto projects = desktop::list_projects(state.subsystems);
  if (!projects) return std::unexpected(projects.error().message());
  json::Value out = json::Value::array();
  for (const auto& p : *projects) out.push_back(storage::to_json(p));
  return out;
}

// One row per canonical root: the root's text is both the id and the stored path.
std::expected<void, std::string> register_root(DesktopState& state, const fs::path& root,
                                               bool isolated) {
  auto router = router_of(state);
  if (!router) return std::unexpected(router.error().message());
  auto shared = (*router)->get_shared_store();
  if (!shared) return std::unexpected(shared.error().message());
  const auto text = error::lossy_path(root);
  if (auto done =
          storage::register_project(*(*shared)->store, text, text, display_name_of(root), isolated);
      !done) {
    return std::unexpected(done.error().message());
  }
  return {};
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> picked_folder(std::string_view path) {
  const fs::path given{std::string(path)};
  std::error_code ec;
  if (!given.is_absolute() || !fs::is_directory(given, ec)) return std::optional<fs::path>{};
  auto root = fs::canonical(given, ec);
  if (ec) return std::unexpected(ec.message());
  return std::optional<fs::path>(std::move(root));
}

CommandResult list_projects(DesktopState& state, const json::Value&) {
  return registry_answer(state);
}

CommandResult add_project_folder(DesktopState& state, const json::Value& args) {
  const auto trimmed =
      std::string(util::trim_unicode_whitespace(args["folderPath"].get<std::string>()));
  auto picked = picked_folder(trimmed);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::unexpected(fmt::format("Selected folder '{}' does not exist", trimmed));
  const fs::path root = **picked;

  auto policy = locate(root, kPolicyName);
  if (!policy) return std::unexpected(policy.error());
  std::error_code ec;
  // Whatever stands there (a file, a folder, even a link) is the user's: never read, merged
  // or replaced.
  if (!fs::exists(fs::symlink_status(*policy, ec))) {
    auto config = guardrails::default_repo_config();
    config.namespace_ = branch_namespace(state.ui_prefs->read());
    // Through the confined writer: a link planted at `.zorv` or at the file cannot carry the
    // write out of the project.
    if (auto saved = platform::write_file_confined(root, kMarkerFolder, kPolicyName,
                                                   guardrails::encode_repo_config(config));
        !saved) {
      return std::unexpected(saved.error().message());
    }
  }

  auto marker = locate(root, kMarkerName);
  if (!marker) return std::unexpected(marker.error());
  // Locking a project is only ever added here; unlocking is the isolation switch's job.
  if (args["privateLock"].get<bool>()) {
    if (auto written =
            platform::write_file_confined(root, kMarkerFolder, kMarkerName, kMarkerContent);
        !written) {
      return std::unexpected(written.error().message());
    }
  }
  if (auto registered = register_root(state, root, storage::is_isolated_project(root));
      !registered) {
    return std::unexpected(registered.error());
  }
  reindex_changed_memory(state, root);
  return registry_answer(state);
}

CommandResult toggle_project_isolation(DesktopState& state, const json::Value& args) {
  const auto trimmed =
      std::string(util::trim_unicode_whitespace(args["rootPath"].get<std::string>()));
  auto picked = picked_folder(trimmed);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::unexpected(std::string("Project folder not found"));
  const fs::path root = **picked;

  auto marker = locate(root, kMarkerName);
  if (!marker) return std::unexpected(marker.error());
  const bool isolated = args["isolated"].get<bool>();
  if (isolated) {
    if (auto written =
            platform::write_file_confined(root, kMarkerFolder, kMarkerName, kMarkerContent);
        !written) {
      return std::unexpected(written.error().message());
    }
  } else {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*marker, ec))) {
      // remove() takes a link away itself, never what it points at.
      fs::remove(*marker, ec);
      if (ec) return std::unexpected(ec.message());
    }
  }
  if (auto registered = register_root(state, root, isolated); !registered) {
    return std::unexpected(registered.error());
  }
  return registry_answer(state);
}

}  // namespace zorv::desktop::commands
