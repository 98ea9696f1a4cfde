#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/manifest.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::bundle {

// A bundle file beyond this is refused before any byte of it is read.
inline constexpr std::uint64_t kMaxBundleFileBytes = 4ull << 30;

struct BundleImportReport {
  std::string bundle_path;
  bool was_encrypted = false;
  std::string cipher_suite;
  bool include_db = false;
  std::uint64_t db_files_extracted = 0;
  std::uint64_t files_extracted = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t manifest_schema_version = 0;
  std::vector<PortableModelHint> missing_models;
};
// Compact, keys in field order.
std::string bundle_import_report_to_json(const BundleImportReport& report);

// True when `model_path` lies under `<home_root>/models` and can be stat'ed.
bool is_home_model_path(const std::filesystem::path& home_root,
                        const std::filesystem::path& model_path);

// Opens the bundle's envelope, proves every entry against the manifest before writing
// anything, then restores the files into the home.
Result<BundleImportReport> import_portable_bundle(
    const core::HomeLayout& home, const std::filesystem::path& bundle_path,
    const std::optional<std::string>& passphrase,
    const std::optional<std::filesystem::path>& keyfile);

}  // namespace zorv::bundle
