#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bundle/manifest.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::bundle {

// A bundle file beyond this is refused before any byte of it is read.
inline constexpr std::uint64_t kMaxBundleFileBytes = 4ull << 30;
// The accepted entries of a bundle together, uncompressed. All of them are held in memory
// before the first is written, so this bounds the import's memory as the file limit bounds
// what it reads, with the same 4 GiB; without it 1,000 entries of 16 MiB of zeros, a file of
// about 16 MiB, would take 16 GiB.
inline constexpr std::uint64_t kMaxBundleTotalBytes = kMaxBundleFileBytes;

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

namespace zorv::record_kit {

ZORV_RECORD(bundle::BundleImportReport, "BundleImportReport",
            required("bundle_path", &R::bundle_path), required("was_encrypted", &R::was_encrypted),
            required("cipher_suite", &R::cipher_suite), required("include_db", &R::include_db),
            required("db_files_extracted", &R::db_files_extracted),
            required("files_extracted", &R::files_extracted),
            required("total_bytes", &R::total_bytes),
            required("manifest_schema_version", &R::manifest_schema_version),
            required("missing_models", &R::missing_models));

}  // namespace zorv::record_kit
