/*
 * Builds one bundle from a home: the portable files and, on request, database snapshots are read
 * into memory as name and content pairs, joined by a manifest of models, sorted, hashed into the
 * bundle manifest and zipped. The archive then stays bare, is sealed, or goes into the passphrase
 * vault, and a single atomic write puts it at the output path. Hashes and sizes are taken from the
 * same buffers that are zipped, so a file that changes during the export cannot disagree with its
 * manifest entry. The report is filled along the way and returned only after the write has
 * succeeded.
 */
#include "bundle/export.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/manifest.hpp"
#include "bundle/seal.hpp"
#include "bundle/vault.hpp"
#include "bundle/zip_archive.hpp"
#include "core/contained_path.hpp"
#include "core/portable_paths.hpp"
#include "models/catalog/model_catalog.hpp"
#include "models/model_config.hpp"
#include "storage/db_copy.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zorv::bundle {

namespace fs = std::filesystem;

namespace {

// The name is relative to the home with forward slashes; it serves unchanged as the manifest path
// and the ZIP entry name.
struct Collected {
  std::string name;
  Bytes content;
};

Bytes to_bytes(std::string text) {
  return Bytes(text.begin(), text.end());
}

// On Linux a backslash is an ordinary file name character that generic_string keeps, so `a\b.md`
// becomes `a/b.md` only here.
std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// A consistent copy of a live database: SQLite's backup into a private temporary file, read
// back whole, so a writer committing meanwhile never yields a torn snapshot.
Result<Bytes> snapshot_database(const fs::path& db, const std::string& name) {
  const fs::path tmp =
      fs::temp_directory_path() / ("zorv-bundle-" + util::new_uuid_string() + ".db");
  // The empty suffix removes the copy itself, the others what SQLite may leave beside it. Removal
  // errors are ignored, so they never hide the result of the copy or the read.
  auto remove_tmp = [&] {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      fs::remove(tmp.string() + suffix, ec);
  };
  if (auto copied = storage::copy_database(db, tmp); !copied) {
    remove_tmp();
    return fail(copied.error());
  }
  std::error_code ec;
  const auto size = fs::file_size(tmp, ec);
  // Checked before reading, so an oversized snapshot is not loaded into memory. The import holds
  // database entries to the same limit.
  if (!ec && size > kMaxDbEntryBytes) {
    remove_tmp();
    return fail(
        CoreError::config("Database snapshot '" + name + "' exceeds maximum bundle DB limit"));
  }
  auto bytes = util::read_file(tmp);
  // Removed before the read result is looked at, so a failed read leaves no copy behind either.
  remove_tmp();
  if (!bytes) return fail(bytes.error());
  return to_bytes(std::move(*bytes));
}

// Two kinds of outcome: what does not belong in a bundle (non-regular, uncontained, isolated,
// excluded or already seen) is skipped silently, while a refused name, an unreadable file or an
// oversized one fails the whole export. A root that does not exist is skipped.
Result<std::vector<Collected>> collect_portable_files(const fs::path& home) {
  std::vector<Collected> out;
  // A link to another portable file resolves to that file's name: it travels once, or the
  // manifest would list one name twice and no import could take the bundle.
  std::set<std::string> seen;
  for (const char* root_name : {"AGENTS.md", "00_CORE", "01_MEMORY", "02_DOMAINS", "skills"}) {
    const fs::path root = home / root_name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) continue;
    std::vector<fs::path> entries;
    if (fs::is_directory(fs::status(root, ec))) {
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
      // Linked folders below a root are listed but not entered, since following them is not asked
      // for; the regular-file test below then drops them.
      for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
      }
    } else {
      entries.push_back(root);
    }
    for (const auto& entry : entries) {
      std::error_code e;
      if (!fs::is_regular_file(fs::status(entry, e)) || e) continue;
      auto resolved = core::resolve_contained_path_at_depth(home, entry, 0);
      if (!resolved) continue;
      if (is_in_isolated_project(home, *resolved)) continue;
      // The name comes from the resolved path, not from where the walk found it: `skills/a.md`
      // linking to `00_CORE/b.md` is named `00_CORE/b.md`. The exclusion test therefore also
      // applies to what a link points at.
      const fs::path rel = resolved->lexically_relative(home);
      if (rel.empty() || rel.begin()->string() == "..") {
        return fail(CoreError::config("Strip prefix failed: prefix not found"));
      }
      const std::string name = slashes(util::to_valid_utf8(rel.generic_string()));
      if (is_excluded_bundle_path(name) || seen.contains(name)) continue;
      auto valid = validate_bundle_entry_path(name, false);
      if (!valid) return fail(valid.error());
      // The reader refuses such an entry, so a bundle holding it could never be restored.
      const auto size = fs::file_size(*resolved, e);
      if (!e && size > kMaxEntryBytes) {
        return fail(CoreError::config("Bundle entry '" + name + "' exceeds maximum size limit"));
      }
      auto content = util::read_file(*resolved);
      if (!content) return fail(content.error());
      // Measured again on the bytes read, because the file may have grown since the first check or
      // its size may have been unavailable.
      if (content->size() > kMaxEntryBytes) {
        return fail(CoreError::config("Bundle entry '" + name + "' exceeds maximum size limit"));
      }
      seen.insert(name);
      out.push_back({name, to_bytes(std::move(*content))});
    }
  }
  return out;
}

// Appends to `out` and returns how many snapshots were added. A missing `agents` folder sets `ec`,
// so the loop does not run and no error results.
Result<std::uint64_t> collect_databases(const fs::path& home, std::vector<Collected>& out) {
  std::vector<std::pair<fs::path, std::string>> candidates;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(home / "shared.db", ec))) {
    candidates.emplace_back(home / "shared.db", "shared.db");
  }
  fs::directory_iterator it(home / "agents", ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    const std::string file = it->path().filename().string();
    if (!util::is_valid_utf8(file)) continue;
    const std::string name = "agents/" + file;
    if (is_bundle_db_file(name)) candidates.emplace_back(it->path(), name);
  }
  std::uint64_t count = 0;
  for (const auto& [path, name] : candidates) {
    auto resolved = core::resolve_contained_path_at_depth(home, path, 0);
    // Unlike portable files, a database keeps the name it was found under; only the reading goes
    // through the resolved path.
    if (!resolved || is_in_isolated_project(home, *resolved)) continue;
    auto snapshot = snapshot_database(*resolved, name);
    if (!snapshot) return fail(snapshot.error());
    out.push_back({name, std::move(*snapshot)});
    ++count;
  }
  return count;
}

// Describes models without carrying their files. An unreadable configuration is reported as
// `instant_light`, and an unavailable catalog leaves the hints empty; neither stops the export.
PortableModelsManifest models_manifest(const core::HomeLayout& layout, const fs::path& home) {
  PortableModelsManifest m;
  auto config = models::load_model_config(layout);
  m.active_mode = config ? std::string(models::mode_tag(config->mode)) : "instant_light";
  m.installed_model_ids = list_installed_model_ids(home);
  if (auto catalog = models::model_catalog()) {
    for (const auto& row : *catalog) {
      // An installed id may lack the prefix of its catalog id: `tiny-embed` matches the row
      // `acme/tiny-embed`.
      const bool matches = std::ranges::any_of(m.installed_model_ids, [&](const std::string& id) {
        return row.id == id || row.id.ends_with(id);
      });
      if (matches)
        m.catalog_hints.push_back({row.id, row.display_name, row.kind, row.download_url});
    }
  }
  return m;
}

// `a.b.zip` gives `a.b.zorv-pqkey`, and `backup` gives `backup.zorv-pqkey`.
fs::path default_keyfile_path(const fs::path& output) {
  fs::path p = output;
  if (p.has_extension()) return p.replace_extension("zorv-pqkey");
  return fs::path(p.string() + ".zorv-pqkey");
}

}  // namespace

std::string bundle_export_report_to_json(const BundleExportReport& r) {
  return record_kit::write_record_ordered(r).dump();
}

bool is_in_isolated_project(const fs::path& home, const fs::path& path) {
  return core::is_in_isolated_folder(home, path);
}

Result<BundleExportReport> export_portable_bundle(const core::HomeLayout& layout,
                                                  const fs::path& output,
                                                  const BundleExportOptions& options) {
  std::error_code ec;
  if (!fs::exists(layout.root(), ec)) {
    return fail(CoreError::config("Zorv home '" + util::to_valid_utf8(layout.root().string()) +
                                  "' does not exist"));
  }
  // Links in the home's own path are resolved once here, because collection compares file paths
  // with it purely as text.
  const fs::path home = fs::canonical(layout.root(), ec);
  if (ec) return fail(CoreError::io(ec, layout.root()));

  auto collected = collect_portable_files(home);
  if (!collected) return fail(collected.error());
  std::vector<Collected> files = std::move(*collected);
  BundleExportReport report;
  if (options.include_db) {
    auto dbs = collect_databases(home, files);
    if (!dbs) return fail(dbs.error());
    report.db_files_included = *dbs;
  }
  // Added as an ordinary file before hashing, since the import refuses any entry the manifest does
  // not list.
  files.push_back({std::string(kModelsManifestName),
                   to_bytes(encode_models_manifest(models_manifest(layout, home)))});
  // Directory iteration has no defined order; sorting makes the entry order depend on names alone.
  std::stable_sort(files.begin(), files.end(),
                   [](const Collected& a, const Collected& b) { return a.name < b.name; });

  BundleManifest manifest;
  manifest.created_at = util::now_rfc3339();
  manifest.source_os = "linux";
  manifest.include_db = options.include_db;
  // The bundle manifest does not list itself, so the report leaves it out too: files of 100 and 50
  // bytes plus a 30-byte models manifest give a count of 3 and a total of 180, before compression.
  for (const auto& f : files) {
    const std::string_view view(reinterpret_cast<const char*>(f.content.data()), f.content.size());
    manifest.files.push_back({f.name, util::sha256_hex(view), f.content.size()});
    report.total_bytes += f.content.size();
  }
  report.file_count = files.size();
  const std::string manifest_text = encode_bundle_manifest(manifest);
  report.manifest_sha256 = util::sha256_hex(manifest_text);

  auto writer = ZipWriter::create();
  if (!writer) return fail(writer.error());
  for (const auto& f : files) {
    if (auto added = writer->add(f.name, f.content); !added) {
      return fail(CoreError::config("ZIP write error: " + added.error()));
    }
  }
  const Bytes manifest_bytes(manifest_text.begin(), manifest_text.end());
  if (auto added = writer->add(kBundleManifestName, manifest_bytes); !added) {
    return fail(CoreError::config("ZIP manifest write error: " + added.error()));
  }
  auto archive = writer->finish();
  if (!archive) return fail(CoreError::config("ZIP finish error: " + archive.error()));
  // The archive now holds the contents, so the plain copies are released before encryption needs
  // memory of its own.
  files.clear();

  Bytes out;
  // A passphrase takes precedence over `native_seal`; with both set, only the vault is used.
  if (options.passphrase) {
    std::optional<fs::path> keyfile = options.pq_keyfile_path;
    // An explicit keyfile path is passed on even without `pq_two_factor`; the flag only supplies a
    // default path when none was given.
    if (options.pq_two_factor && !keyfile) keyfile = default_keyfile_path(output);
    auto sealed = vault_v2_encrypt(*archive, *options.passphrase, keyfile);
    if (!sealed) return fail(sealed.error());
    out = std::move(sealed->envelope);
    report.cipher_suite = std::move(sealed->cipher_suite);
    report.pq_keyfile_path = std::move(sealed->pq_keyfile_path);
    report.encrypted = true;
  } else if (options.native_seal) {
    auto sealed = seal_bundle_v3(*archive);
    if (!sealed) return fail(sealed.error());
    out = std::move(*sealed);
    report.cipher_suite = kSealedSuite;
    report.encrypted = true;
  } else {
    out = std::move(*archive);
    report.cipher_suite = kBareSuite;
  }

  if (output.has_parent_path() && !output.parent_path().empty()) {
    if (auto made = util::create_dirs(output.parent_path()); !made) return fail(made.error());
  }
  // Through a temporary sibling and a rename: an export that fails half-way never leaves a
  // torn bundle in place of a good one. It holds the memory (and the databases when asked):
  // the owner's only, whatever the umask.
  const std::string_view view(reinterpret_cast<const char*>(out.data()), out.size());
  if (auto written = util::write_file_atomic(output, view, util::kSecretFileMode); !written) {
    return fail(written.error());
  }
  report.output_path = util::to_valid_utf8(output.string());
  // This records the request, not the result: it can be true while `db_files_included` is 0.
  report.include_db = options.include_db;
  return report;
}

}  // namespace zorv::bundle
