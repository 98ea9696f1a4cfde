/*
 * Lists the model folders on disk, checks a folder the user points at, and changes which models
 * the saved configuration uses. A scan collects folders, has each one inspected by file name and
 * sorts them; the report adds totals and the mode in force. The changing functions take the
 * configuration lock before loading and hold it until they return, so that load, change and save
 * form one step. They touch the saved configuration only; making it live is left to the caller.
 */
#include "models/inventory/installed_models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "core/contained_path.hpp"
#include "models/inventory/folder_measures.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::models {

namespace fs = std::filesystem;

namespace {

// Folder names under the models folder, which also serve as the kind of each entry and the prefix
// of its id. They are scanned in this order, and folders under other names are not listed.
constexpr std::array<std::string_view, 4> kKinds = {"embed", "vision", "rerank", "llm"};

// The canonical form, or the path as given when it cannot be resolved.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  auto resolved = fs::canonical(p, ec);
  return ec ? p : resolved;
}

// Does not follow links, so a link whose target is gone still exists here. An entry that cannot be
// examined counts as absent.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The last component as text (a trailing "/" ignored); none when absent or not valid UTF-8.
std::optional<std::string> last_component(const fs::path& dir) {
  std::string name = dir.filename().native();
  // "/m/foo/" has an empty last component, so the name comes from its parent path "/m/foo".
  if (name.empty()) name = dir.parent_path().filename().native();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

std::string folder_name(const fs::path& dir) {
  return last_component(dir).value_or("model");
}

// The first of "hidden_size", "d_model" and "dim" the object holds decides; a value that is not
// a non-negative integer gives nothing.
std::optional<std::uint64_t> config_dimensions(const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text, json::DuplicateKeys::LastWins);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // {"d_model": 512, "dim": 384} gives 512, while {"hidden_size": -1, "dim": 384} gives nothing,
  // since the search ends at the first key present.
  for (std::string_view key : {"hidden_size", "d_model", "dim"}) {
    const auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Regular files up to `levels` folders deep (1: the folder only), links not followed, in the
// order the walk yields; unreadable entries are skipped.
template <class Visit>
void walk_files(const fs::path& dir, int levels, Visit&& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(status)) {
      // Depth starts at 0. With levels = 2, a folder directly in dir (0 + 1 < 2) is entered and
      // one inside that (1 + 1 >= 2) is not.
      if (it.depth() + 1 >= levels) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    visit(it->path());
  }
}

// Compares whole components, so "/z/models2" is not below "/z/models". The comparison is on the
// text alone: links are not resolved and ".." counts as a component. For base "/z/models" and p
// "/z/models/llm/a", `rest` becomes 2; it is set only when the result is true.
bool is_below_or_equal(const fs::path& base, const fs::path& p, std::size_t& rest) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty()) continue;
    if (q == p.end() || *q != *b) return false;
  }
  rest = 0;
  for (; q != p.end(); ++q) {
    if (!q->empty() && q->native() != ".") ++rest;
  }
  return true;
}

}  // namespace

// Describes one folder from a single walk over its file names. `active_a` and `active_b` are the
// configured paths it may match, while `loaded` and `idle` describe the engine as a whole and are
// attributed to this folder only if it is active.
InstalledModelInfo inspect_model_dir(const fs::path& dir, const std::string& kind,
                                     const std::optional<fs::path>& active_a,
                                     const std::optional<fs::path>& active_b, bool loaded,
                                     bool idle) {
  InstalledModelInfo info;
  info.actual_bytes = directory_size_bytes(dir);
  bool onnx = false, ext_data = false, gguf = false, safetensors = false;
  walk_files(dir, 3, [&](const fs::path& file) {
    const std::string name = util::ascii_lower(file.filename().native());
    if (name.ends_with(".onnx")) {
      onnx = true;
    } else if (name.ends_with(".onnx_data")) {
      ext_data = true;
    } else if (name.ends_with(".gguf")) {
      gguf = true;
    } else if (name.ends_with(".safetensors")) {
      safetensors = true;
    } else if (name == "config.json" && !info.dimensions) {
      // Later config.json files are read only while no size is known, so the first usable one in
      // walk order decides.
      info.dimensions = config_dimensions(file);
    }
  });
  // ONNX goes before GGUF and GGUF before SafeTensors when a folder mixes them. External data
  // counts only beside an .onnx file: .onnx_data alone leaves the folder "Incomplete".
  if (onnx) {
    info.format = ext_data ? "ONNX+ExtData" : "ONNX";
  } else if (gguf) {
    info.format = "GGUF";
  } else if (safetensors) {
    info.format = "SafeTensors";
  } else {
    info.format = "Incomplete";
  }
  // Complete means that some weight file was found; a tokenizer is not looked for here.
  info.complete = info.format != "Incomplete";
  // Both sides are made canonical, so a configured path that is relative or goes through a link
  // still matches its folder.
  const fs::path self = canonical_or_given(dir);
  info.is_active = (active_a && canonical_or_given(*active_a) == self) ||
                   (active_b && canonical_or_given(*active_b) == self);
  info.name = folder_name(dir);
  info.kind = kind;
  info.id = fmt::format("{}:{}", kind, info.name);
  info.path = error::lossy_path(dir);
  info.actual_size_display = format_bytes(info.actual_bytes);
  info.loaded_in_memory = loaded && info.is_active;
  info.idle_unloaded = idle && info.is_active;
  return info;
}

std::vector<InstalledModelInfo> scan_installed_models(const core::HomeLayout& home,
                                                      const ModelConfig& config) {
  // Read once, so that all entries are judged by the same engine state.
  const ActiveModelStatus status = active_model_status();
  std::optional<fs::path> embed_path;
  std::optional<fs::path> rerank_path;
  // Only the local mode names embedding and rerank folders; in the other modes both stay empty,
  // while the vision path applies in each mode.
  if (const auto* local = std::get_if<LocalModelConfig>(&config.mode)) {
    embed_path = local->embed_path;
    rerank_path = local->rerank_path;
  }
  const auto& vision_path = config.vision_path;
  std::set<fs::path> seen;
  std::vector<InstalledModelInfo> out;
  for (const auto kind : kKinds) {
    const fs::path kind_dir = home.models_dir() / kind;
    std::error_code ec;
    if (!fs::is_directory(kind_dir, ec)) continue;
    fs::directory_iterator it(kind_dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      if (!it->is_directory(dec) || dec) continue;
      // Keyed by canonical path: a folder reachable under two names is listed once, with the kind
      // that was scanned first.
      if (!seen.insert(canonical_or_given(it->path())).second) continue;
      // The embedding path is compared for each kind; the second candidate is the vision path for
      // "vision" and the rerank path for the rest.
      const auto& second = kind == "vision" ? vision_path : rerank_path;
      out.push_back(inspect_model_dir(it->path(), std::string(kind), embed_path, second,
                                      status.loaded_in_memory, status.idle_unloaded));
    }
  }
  // Adds the configured embedding and rerank folders that lie outside the kind folders; those
  // already seen above are skipped.
  for (const auto& [path, kind] : {std::pair{embed_path, "embed"}, {rerank_path, "rerank"}}) {
    if (!path || !exists_at(*path)) continue;
    if (!seen.insert(canonical_or_given(*path)).second) continue;
    out.push_back(inspect_model_dir(*path, kind, embed_path, rerank_path, status.loaded_in_memory,
                                    status.idle_unloaded));
  }
  // Equal entries keep their scan order. An active folder of 1 MB comes before an inactive one of
  // 5 GB, and a complete one before a larger incomplete one.
  std::ranges::stable_sort(out, [](const InstalledModelInfo& a, const InstalledModelInfo& b) {
    if (a.is_active != b.is_active) return a.is_active;
    if (a.complete != b.complete) return a.complete;
    return a.actual_bytes > b.actual_bytes;
  });
  return out;
}

InstalledModelsReport installed_models_report(const core::HomeLayout& home,
                                              const ModelConfig& config) {
  InstalledModelsReport report;
  report.models = scan_installed_models(home, config);
  for (const auto& m : report.models) report.total_disk_bytes += m.actual_bytes;
  report.total_disk_display = format_bytes(report.total_disk_bytes);
  const ActiveModelStatus status = active_model_status();
  report.loaded_in_memory = status.loaded_in_memory;
  // What is loaded in memory takes precedence; the configuration names the mode only while nothing
  // is loaded.
  if (status.loaded_in_memory) {
    report.active_mode = status.mode;
    report.active_model_name = status.model_name;
  } else if (std::holds_alternative<InstantLight>(config.mode)) {
    report.active_mode = "instant_light";
    report.active_model_name = "SQLite FTS5 BM25 (0 MB RAM)";
  } else if (const auto* local = std::get_if<LocalModelConfig>(&config.mode)) {
    report.active_mode = "local_path";
    const auto name = local->embed_path ? last_component(*local->embed_path) : std::nullopt;
    report.active_model_name = name.value_or("local_path");
  } else {
    report.active_mode = "api";
    // Reached once the other two modes are ruled out. std::get throws on a different alternative,
    // so a new mode needs its own branch above.
    report.active_model_name = std::get<ApiModelConfig>(config.mode).embed_model;
  }
  return report;
}

// Reports findings rather than an error: a missing folder gives an invalid result with a message.
// Files in the folder and its immediate subfolders are considered.
ModelFolderValidation check_model_folder(const fs::path& dir) {
  ModelFolderValidation v;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    v.message = fmt::format("Folder '{}' does not exist", error::lossy_path(dir));
    return v;
  }
  walk_files(dir, 2, [&](const fs::path& file) {
    const std::string spelled = file.filename().native();
    const std::string name = util::ascii_lower(spelled);
    if (name.ends_with(".onnx")) {
      v.has_onnx = true;
    } else if (name.ends_with(".gguf")) {
      v.has_gguf = true;
    } else if (name == "vocab.json" || name == "tokenizer.json" || name == "tokenizer.model") {
      v.has_tokenizer = true;
    } else {
      // Leaves before the line that records the name, so `detected_files` holds only weights and
      // tokenizer files.
      return;
    }
    v.detected_files.push_back(util::to_valid_utf8(spelled));
  });
  // ONNX needs a tokenizer file beside it, GGUF does not. A folder with both kinds gets the ONNX
  // message, because that case is tested first.
  v.valid = (v.has_onnx && v.has_tokenizer) || v.has_gguf;
  if (v.has_onnx && v.has_tokenizer) {
    v.message =
        "Valid ONNX model with tokenizer detected (ready for the built-in embedding engine)";
  } else if (v.has_gguf) {
    v.message = "GGUF model detected (ready for LM Studio / Ollama / local GGUF runner)";
  } else if (v.has_onnx) {
    v.message = "ONNX file found, but tokenizer.json is missing in this folder";
  } else {
    v.message = "No .onnx + tokenizer.json or .gguf model files found yet in this folder";
  }
  return v;
}

Result<std::uint64_t> delete_installed_model(const core::HomeLayout& home, const fs::path& path) {
  const fs::path models = home.models_dir();
  std::size_t rest = 0;
  // Only a model folder, never the models folder or a kind folder: at least <kind>/<name>.
  if (!is_below_or_equal(models, path, rest) || rest < 2) {
    return fail(CoreError::config(std::string(kDeleteOutsideModels)));
  }
  const fs::path relative = path.lexically_relative(models);
  auto target = core::resolve_contained_path(models, relative);
  if (!target) return fail(target.error());
  // The first check counted components as written; this one counts them again on the resolved path
  // with ".." collapsed. "llm/a/.." has three components as written but collapses to the kind
  // folder, a depth of 1, which is refused.
  const fs::path canonical_models = canonical_or_given(models);
  std::size_t depth = 0;
  if (!is_below_or_equal(canonical_models, target->lexically_normal(), depth) || depth < 2) {
    return fail(CoreError::config(std::string(kDeleteOutsideModels)));
  }
  // Held to the end, so that no other holder of this lock can save a configuration naming the
  // folder between the comparison and the removal.
  auto lock = lock_model_config_updates();
  const ModelConfig config = load_model_config(home).value_or(ModelConfig{});
  if (const auto* local = std::get_if<LocalModelConfig>(&config.mode); local && local->embed_path) {
    std::error_code ea, eb;
    const auto a = fs::canonical(*local->embed_path, ea);
    const auto b = fs::canonical(*target, eb);
    // Paths are compared in canonical form. If neither can be resolved, the folder is treated as
    // the active one; if just one can, they differ.
    if ((ea && eb) || (!ea && !eb && a == b)) {
      // Comes before the removal, so the saved configuration does not go on naming a deleted
      // folder. If it fails, nothing is deleted.
      if (auto off = deactivate_active_model(home); !off) return fail(off.error());
    }
  }
  // Measured first, since nothing is left to count afterwards. A folder that is already gone is a
  // success with 0 bytes.
  const std::uint64_t bytes = directory_size_bytes(*target);
  if (!exists_at(*target)) return bytes;
  std::error_code ec;
  fs::remove_all(*target, ec);
  // Part of the folder may already be removed by now, and a deactivation done above stays in
  // force.
  if (ec) {
    return fail(CoreError::io(fmt::format("Failed to delete model folder {}: {}",
                                          error::lossy_path(*target), ec.message())));
  }
  return bytes;
}

Result<ModelConfig> set_rerank_enabled(const core::HomeLayout& home, bool enabled) {
  auto lock = lock_model_config_updates();
  // A configuration that cannot be loaded is replaced by the default one, which is then saved with
  // this change.
  ModelConfig config = load_model_config(home).value_or(ModelConfig{});
  config.rerank_enabled = enabled;
  if (auto saved = save_model_config(config, home); !saved) return fail(saved.error());
  return config;
}

Result<ModelConfig> activate_vision_model(const core::HomeLayout& home, const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    return fail(CoreError::model(
        fmt::format("Vision model directory does not exist: {}", error::lossy_path(path))));
  }
  auto lock = lock_model_config_updates();
  ModelConfig config = load_model_config(home).value_or(ModelConfig{});
  config.vision_path = path;
  (void)stop_llama_servers();
  // The servers are stopped before this, whatever that call returned, so a failed save leaves the
  // old configuration with its servers already told to stop.
  if (auto saved = save_model_config(config, home); !saved) return fail(saved.error());
  return config;
}

// Clears only the setting; the model's files stay on disk. With no vision model set it still stops
// the servers and saves.
Result<ModelConfig> deactivate_vision_model(const core::HomeLayout& home) {
  auto lock = lock_model_config_updates();
  ModelConfig config = load_model_config(home).value_or(ModelConfig{});
  config.vision_path.reset();
  (void)stop_llama_servers();
  if (auto saved = save_model_config(config, home); !saved) return fail(saved.error());
  return config;
}

}  // namespace zorv::models
