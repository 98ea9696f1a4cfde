#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"

// What a bundle archive may hold, how its entries are named, and its two manifests.
namespace zorv::bundle {

inline constexpr std::uint64_t kMaxEntryBytes = 16ull << 20;     // 16 MiB
inline constexpr std::uint64_t kMaxDbEntryBytes = 512ull << 20;  // 512 MiB
inline constexpr std::string_view kBundleManifestName = "bundle_manifest.json";
inline constexpr std::string_view kModelsManifestName = "portable_models_manifest.json";

struct BundleFileEntry {
  std::string rel_path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct BundleManifest {
  std::uint32_t schema_version = 1;
  std::string created_at;
  std::string source_os;
  bool include_db = false;
  std::vector<BundleFileEntry> files;
};

struct PortableModelHint {
  std::string id;
  std::string display_name;
  std::string kind;
  std::string download_url;
  friend bool operator==(const PortableModelHint&, const PortableModelHint&) = default;
};

struct PortableModelsManifest {
  std::string active_mode;
  std::vector<std::string> installed_model_ids;
  std::vector<PortableModelHint> catalog_hints;
};

// Two-space indentation, keys in field order, one final line feed.
std::string encode_bundle_manifest(const BundleManifest& manifest);
std::string encode_models_manifest(const PortableModelsManifest& manifest);
// Unknown keys ignored; a missing required key, a repeated key or a wrong type fails with the
// JSON reader's text (a `Json` error).
Result<BundleManifest> decode_bundle_manifest(std::string_view text);
Result<PortableModelsManifest> decode_models_manifest(std::string_view text);
// The compact JSON array the import stores and reports.
std::string hints_to_compact_json(const std::vector<PortableModelHint>& hints);

// The accepted name, or the Config error naming why it may not travel.
Result<std::string> validate_bundle_entry_path(std::string_view name, bool allow_db);
// Machine-local or secret: never travels.
bool is_excluded_bundle_path(std::string_view rel_path);
// `shared.db` and `agents/<name>.db` (not `agents/project.db`).
bool is_bundle_db_file(std::string_view name);
// Folder names under models/embed, then models/rerank, in directory order.
std::vector<std::string> list_installed_model_ids(const std::filesystem::path& home);

}  // namespace zorv::bundle

namespace zorv::record_kit {

ZORV_RECORD(bundle::PortableModelHint, "PortableModelHint", required("id", &R::id),
            required("display_name", &R::display_name), required("kind", &R::kind),
            required("download_url", &R::download_url));

}  // namespace zorv::record_kit
