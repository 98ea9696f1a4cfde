#include "bundle/import.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bundle/seal.hpp"
#include "bundle/vault.hpp"
#include "bundle/zip_archive.hpp"
#include "core/contained_path.hpp"
#include "models/model_config.hpp"
#include "platform/file_status.hpp"
#include "storage/db_copy.hpp"
#include "storage/settings_store.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zorv::bundle {

namespace fs = std::filesystem;

namespace {

CoreError config(std::string text) {
  return CoreError::config(std::move(text));
}

bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

struct Listed {
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct Extracted {
  std::string name;
  Bytes bytes;
  bool is_db = false;
};

// A database is restored through SQLite's backup into the live file: connections other
// processes hold open see one committed change, and their -wal and -shm stay theirs.
Status restore_database(const fs::path& target, const Bytes& bytes) {
  const fs::path tmp = target.parent_path() / (target.filename().string() + "." +
                                               util::new_uuid_string() + ".restore.tmp");
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Opening the copy may leave its own journal, -wal and -shm files: none of them stays.
  const auto remove_tmp = [&tmp] {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::remove(tmp.string() + suffix, ec);
    }
  };
  if (auto w = util::write_file_atomic(tmp, view, util::kSecretFileMode); !w) {
    remove_tmp();
    return w;
  }
  auto copied = storage::copy_database(tmp, target);
  remove_tmp();
  return copied;
}

std::string total_limit_text() {
  return "Bundle entries exceed the total uncompressed size limit of " +
         std::to_string(kMaxBundleTotalBytes) + " bytes";
}

// Where an entry is restored: inside the home after the links of existing folders, not a link
// itself, and below no existing folder that leads out of the home.
Result<fs::path> checked_target(const fs::path& home, const std::string& name) {
  auto target = core::resolve_contained_path_at_depth(home, home / name, 0);
  if (!target) return fail(target.error());
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(*target, ec))) {
    return fail(CoreError::path_containment(home, *target));
  }
  fs::path existing = target->parent_path();
  while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec))) {
    const fs::path up = existing.parent_path();
    if (up == existing) break;
    existing = up;
  }
  if (!existing.empty()) {
    const fs::path parent = fs::canonical(existing, ec);
    if (ec) return fail(CoreError::io(ec, existing));
    if (!starts_with_path(parent, home)) return fail(CoreError::path_containment(home, parent));
  }
  return target;
}

}  // namespace

std::string bundle_import_report_to_json(const BundleImportReport& r) {
  return record_kit::write_record_ordered(r).dump();
}

bool is_home_model_path(const fs::path& home_root, const fs::path& model_path) {
  if (!starts_with_path(model_path, home_root / "models")) return false;
  std::error_code ec;
  (void)fs::status(model_path, ec);
  return !ec && fs::exists(fs::status(model_path, ec));
}

namespace {

// A restored shared.db brings the primary copies of the model configuration and of the
// preferences (its app_settings rows); their files in the home are written again from them,
// through the one writer of each record, so that no reader finds the two copies apart. A home
// whose database holds no such row keeps its files as they are. A local model folder that is
// not in this home cannot be used here: keyword mode instead. This machine's API key was stored
// for `key_endpoint` and stays only with a configuration that names that endpoint.
void mirror_restored_settings(const core::HomeLayout& layout,
                              const std::optional<std::string>& key_endpoint) {
  const auto stored = [&layout](std::string_view key) {
    const auto setting = storage::get_app_setting(layout, key);
    return setting && *setting;
  };
  {
    auto lock = models::lock_model_config_updates();
    if (auto restored = models::load_replacing_model_config(layout, key_endpoint)) {
      const auto* local = std::get_if<models::LocalModelConfig>(&restored->mode);
      if (local && (!local->embed_path || !is_home_model_path(layout.root(), *local->embed_path))) {
        models::ModelConfig repaired;
        repaired.mode = models::InstantLight{};
        repaired.vision_path.reset();
        repaired.rerank_enabled = false;
        (void)models::save_model_config(repaired, layout);
      } else if (stored(models::kModelsConfigSetting)) {
        (void)models::save_model_config(*restored, layout);
      }
    }
  }
  if (!stored(ui_prefs::kUiPrefsSettingKey)) return;
  if (auto prefs = ui_prefs::load_ui_prefs(layout)) {
    (void)ui_prefs::persist_ui_prefs(*prefs, layout);
  }
}

}  // namespace

Result<BundleImportReport> import_portable_bundle(const core::HomeLayout& layout,
                                                  const fs::path& bundle_path,
                                                  const std::optional<std::string>& passphrase,
                                                  const std::optional<fs::path>& keyfile) {
  const std::string shown = util::to_valid_utf8(bundle_path.string());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(bundle_path, ec))) {
    return fail(config("Bundle file '" + shown + "' does not exist"));
  }
  // Everything is held in memory: the limit counts the bytes read, of the regular file at the
  // path itself (a link to /proc would report 0 bytes and never end).
  auto raw = platform::read_regular_file(bundle_path, kMaxBundleFileBytes);
  if (!raw) {
    if (raw.error().kind == platform::ReadFailure::TooLarge) {
      return fail(config("Bundle file '" + shown + "' exceeds maximum size limit"));
    }
    return fail(platform::read_error_to_core(raw.error(), bundle_path));
  }
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                           raw->size());

  BundleImportReport report;
  report.bundle_path = shown;
  Bytes opened;
  std::span<const std::uint8_t> archive = file;
  const std::string_view head(raw->data(), std::min<std::size_t>(raw->size(), 8));
  if (file.size() >= 8 && std::equal(kSealMagic.begin(), kSealMagic.end(), file.begin())) {
    auto a = unseal_bundle_v3(file);
    if (!a) return fail(a.error());
    opened = std::move(*a);
    report.was_encrypted = true;
    report.cipher_suite = "zorv-native-sealed";
  } else if (head == kVaultV2Magic) {
    auto a = vault_v2_decrypt(file, passphrase, keyfile);
    if (!a) return fail(a.error());
    opened = std::move(a->archive);
    report.was_encrypted = true;
    report.cipher_suite = std::move(a->cipher_suite);
  } else if (head == kVaultV1Magic) {
    auto a = vault_v1_decrypt(file, passphrase);
    if (!a) return fail(a.error());
    opened = std::move(a->archive);
    report.was_encrypted = true;
    report.cipher_suite = std::move(a->cipher_suite);
  } else {
    report.cipher_suite = "unencrypted-zip";
  }
  if (report.was_encrypted) {
    raw->clear();
    archive = opened;
  }

  auto zip = ZipReader::open(archive);
  if (!zip) return fail(config("Invalid .zorv-bundle archive: " + zip.error()));
  const auto manifest_index = zip->find(kBundleManifestName);
  if (!manifest_index) return fail(config("Missing bundle_manifest.json in bundle"));
  // The manifest is small; anything beyond the entry limit is no manifest of ours.
  auto manifest_bytes = zip->read(*manifest_index, kMaxEntryBytes + 1);
  if (!manifest_bytes) return fail(manifest_bytes.error());
  auto manifest = decode_bundle_manifest(std::string_view(
      reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
  if (!manifest) return fail(config("Invalid bundle_manifest.json: " + manifest.error().text()));
  if (manifest->schema_version != 1) {
    return fail(config("Unsupported bundle schema_version " +
                       std::to_string(manifest->schema_version) + " (expected 1)"));
  }
  const bool include_db = manifest->include_db;
  report.include_db = include_db;
  report.manifest_schema_version = manifest->schema_version;
  std::map<std::string, Listed> index;
  std::uint64_t listed_total = 0;
  for (const auto& f : manifest->files) {
    auto name = validate_bundle_entry_path(f.rel_path, include_db);
    if (!name) return fail(name.error());
    if (!index.emplace(*name, Listed{f.sha256, f.size_bytes}).second) {
      return fail(config("Duplicate manifest entry for '" + *name + "'"));
    }
    // Every accepted entry is held in memory until the writing phase, so a bundle of many
    // highly compressible entries is refused from its declared sizes before any is inflated.
    listed_total += std::min(f.size_bytes, kMaxBundleTotalBytes + 1);
    if (listed_total > kMaxBundleTotalBytes) return fail(config(total_limit_text()));
  }

  std::set<std::string> accepted;
  std::vector<Extracted> extracted;
  std::uint64_t inflated = 0;
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto info = zip->entry(i);
    if (!info) return fail(config("Corrupt ZIP entry: " + info.error()));
    if (info->is_symlink) {
      return fail(config("Symlink entry rejected in bundle archive: '" + info->name + "'"));
    }
    if (info->name.ends_with('/') || info->name.ends_with('\\') ||
        info->name == kBundleManifestName) {
      continue;
    }
    auto name = validate_bundle_entry_path(info->name, include_db);
    if (!name) return fail(name.error());
    const auto listed = index.find(*name);
    if (listed == index.end()) return fail(config("Unmanifested file '" + *name + "' in bundle"));
    const bool is_db = include_db && is_bundle_db_file(*name);
    const std::uint64_t limit = is_db ? kMaxDbEntryBytes : kMaxEntryBytes;
    if (listed->second.size_bytes > limit) {
      return fail(config("Bundle entry '" + *name + "' exceeds maximum size limit"));
    }
    // What is inflated counts, not what is declared: entries whose contents lie about their
    // size, and names the archive holds more than once, stop at the total as well.
    const std::uint64_t room = kMaxBundleTotalBytes - inflated;
    auto bytes = zip->read(i, std::min(limit, room) + 1);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() > limit) {
      return fail(config("Bundle entry '" + *name + "' uncompressed size exceeds limit"));
    }
    if (bytes->size() > room) return fail(config(total_limit_text()));
    inflated += bytes->size();
    const std::string digest = util::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (digest != listed->second.sha256) {
      return fail(config("SHA-256 checksum mismatch for '" + *name + "': expected " +
                         listed->second.sha256 + ", got " + digest));
    }
    if (bytes->size() != listed->second.size_bytes) {
      return fail(config("Size mismatch for '" + *name + "': expected " +
                         std::to_string(listed->second.size_bytes) + ", got " +
                         std::to_string(bytes->size())));
    }
    // A name the archive holds twice is proven twice but restored once.
    if (!accepted.insert(*name).second) continue;
    extracted.push_back({*name, std::move(*bytes), is_db});
    if (is_db) ++report.db_files_extracted;
  }
  if (accepted.size() < index.size()) {
    return fail(config("Bundle archive is missing files declared in bundle_manifest.json"));
  }

  if (auto made = util::create_dirs(layout.root()); !made) return fail(made.error());
  const fs::path home = fs::canonical(layout.root(), ec);
  if (ec) return fail(CoreError::io(ec, layout.root()));
  // Every target is checked before the first write: a bundle that would write through a link
  // writes nothing at all, instead of leaving the files before it restored.
  for (const auto& e : extracted) {
    if (e.name == kModelsManifestName) continue;
    if (auto target = checked_target(home, e.name); !target) return fail(target.error());
  }
  // Read before the database that holds the configuration it belongs to is replaced, and held
  // to until the restored configuration is saved, so no set-up in between changes whose it is.
  auto model_lock = models::lock_model_config_updates();
  const std::optional<std::string> key_endpoint = models::api_key_endpoint(layout);
  std::optional<PortableModelsManifest> models;
  // A restore that stops once a database is replaced still brings the settings and the key in
  // line with it: left as they are, the next load would give the key to the restored endpoint.
  bool db_restored = false;
  const auto stop = [&](CoreError e) {
    if (db_restored) mirror_restored_settings(layout, key_endpoint);
    return fail(std::move(e));
  };
  for (const auto& e : extracted) {
    report.files_extracted += 1;
    report.total_bytes += e.bytes.size();
    if (e.name == kModelsManifestName) {
      auto decoded = decode_models_manifest(
          std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()));
      if (decoded) models = std::move(*decoded);
      continue;
    }
    // Checked again as it is written: the home may change while earlier files are written.
    auto target = checked_target(home, e.name);
    if (!target) return stop(target.error());
    if (target->has_parent_path()) {
      if (auto made = util::create_dirs(target->parent_path()); !made) return stop(made.error());
      const fs::path parent = fs::canonical(target->parent_path(), ec);
      if (ec) return stop(CoreError::io(ec, target->parent_path()));
      if (!starts_with_path(parent, home)) return stop(CoreError::path_containment(home, parent));
    }
    Status written;
    if (e.is_db) {
      written = restore_database(*target, e.bytes);
      db_restored = db_restored || written;
    } else {
      const std::string_view view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
      written = util::write_file_atomic(*target, view);
    }
    if (!written) return stop(written.error());
  }

  mirror_restored_settings(layout, key_endpoint);
  model_lock.unlock();

  if (models) {
    const auto installed_list = list_installed_model_ids(layout.root());
    const std::set<std::string> installed(installed_list.begin(), installed_list.end());
    for (const auto& hint : models->catalog_hints) {
      const auto slash = hint.id.rfind('/');
      const std::string tail = slash == std::string::npos ? hint.id : hint.id.substr(slash + 1);
      if (installed.contains(hint.id) || installed.contains(tail)) continue;
      report.missing_models.push_back(hint);
    }
    if (!report.missing_models.empty()) {
      (void)storage::set_app_setting(layout, "pending_model_redownload",
                                     hints_to_compact_json(report.missing_models));
    }
  }
  return report;
}

}  // namespace zorv::bundle
