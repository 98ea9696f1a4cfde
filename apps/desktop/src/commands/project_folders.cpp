#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "core/contained_path.hpp"
#include "core/isolation_marker.hpp"
#include "desktop_state.hpp"
#include "error/core_error.hpp"
#include "guardrails/branch_policy.hpp"
#include "platform/confined_file.hpp"
#include "projects/isolation.hpp"
#include "redact/sanitize.hpp"
#include "storage/db_router.hpp"
#include "storage/shared_db.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct AddProjectFolderArgs {
  std::string folder_path;
  bool private_lock;
};

struct ToggleProjectIsolationArgs {
  std::string root_path;
  bool isolated;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::AddProjectFolderArgs, required("folderPath", &R::folder_path),
                  required("privateLock", &R::private_lock));

ZORV_COMMAND_ARGS(desktop::commands::ToggleProjectIsolationArgs,
                  required("rootPath", &R::root_path), required("isolated", &R::isolated));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPolicyName = "config.json";

// The name the window shows: the folder's own name, cleaned like any outside text.
std::string display_name_of(const fs::path& root) {
  const std::string name = root.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) return "Project";
  auto clean = redact::sanitize_untrusted_text(name);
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

Result<fs::path> locate(const fs::path& root, std::string_view name) {
  return core::resolve_contained_path(root, fs::path(core::kProjectFolder) / name);
}

CommandResult registry_answer(DesktopState& state) {
  storage::DbRouter& router = router_of(state);
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  auto projects = storage::list_registered_projects(*(*shared)->store);
  if (!projects) return fail(projects.error());
  json::Value out = json::Value::array();
  for (const auto& p : *projects) out.push_back(storage::to_json(p));
  return out;
}

// One row per canonical root: the root's text is both the id and the stored path.
Status register_root(DesktopState& state, const fs::path& root, bool isolated) {
  storage::DbRouter& router = router_of(state);
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  const auto text = error::lossy_path(root);
  if (auto done =
          storage::register_project(*(*shared)->store, text, text, display_name_of(root), isolated);
      !done) {
    return fail(done.error());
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

CommandResult list_projects(DesktopState& state) {
  return registry_answer(state);
}

CommandResult add_project_folder(DesktopState& state, AddProjectFolderArgs args) {
  const auto trimmed = std::string(util::trim_unicode_whitespace(args.folder_path));
  auto picked = picked_folder(trimmed);
  if (!picked) return refuse(picked.error());
  if (!*picked) return refuse(fmt::format("Selected folder '{}' does not exist", trimmed));
  const fs::path root = **picked;

  auto policy = locate(root, kPolicyName);
  if (!policy) return fail(policy.error());
  std::error_code ec;
  // Whatever stands there (a file, a folder, even a link) is the user's: never read, merged
  // or replaced.
  if (!fs::exists(fs::symlink_status(*policy, ec))) {
    auto config = guardrails::default_repo_config();
    config.namespace_ = branch_namespace(state.ui_prefs->read());
    // Through the confined writer: a link planted at `.zorv` or at the file cannot carry the
    // write out of the project.
    if (auto saved = platform::write_file_confined(root, core::kProjectFolder, kPolicyName,
                                                   guardrails::encode_repo_config(config));
        !saved) {
      return fail(saved.error());
    }
  }

  auto marker = projects::isolation_marker_place(root);
  if (!marker) return fail(marker.error());
  // Locking a project is only ever added here; unlocking is the isolation switch's job.
  if (args.private_lock) {
    if (auto written = projects::write_isolation_marker(root); !written) {
      return fail(written.error());
    }
  }
  if (auto registered = register_root(state, root, storage::is_isolated_project(root));
      !registered) {
    return fail(registered.error());
  }
  reindex_changed_memory(state, root);
  return registry_answer(state);
}

CommandResult toggle_project_isolation(DesktopState& state, ToggleProjectIsolationArgs args) {
  const auto trimmed = std::string(util::trim_unicode_whitespace(args.root_path));
  auto picked = picked_folder(trimmed);
  if (!picked) return refuse(picked.error());
  if (!*picked) return refuse(std::string("Project folder not found"));
  const fs::path root = **picked;

  auto marker = projects::isolation_marker_place(root);
  if (!marker) return fail(marker.error());
  const bool isolated = args.isolated;
  if (isolated) {
    if (auto written = projects::write_isolation_marker(root); !written) {
      return fail(written.error());
    }
  } else if (const auto ec = projects::remove_isolation_marker(root, *marker)) {
    return refuse(ec.message());
  }
  if (auto registered = register_root(state, root, isolated); !registered) {
    return fail(registered.error());
  }
  return registry_answer(state);
}

constinit const CommandRoute route::add_project_folder =
    with_args<AddProjectFolderArgs, commands::add_project_folder>;
constinit const CommandRoute route::list_projects = without_args<commands::list_projects>;
constinit const CommandRoute route::toggle_project_isolation =
    with_args<ToggleProjectIsolationArgs, commands::toggle_project_isolation>;

}  // namespace zorv::desktop::commands
