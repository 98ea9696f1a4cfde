#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::bundle {

struct BundleExportOptions {
  std::optional<std::string> passphrase;
  bool include_db = false;
  bool pq_two_factor = false;
  std::optional<std::filesystem::path> pq_keyfile_path;
  bool native_seal = false;
};

struct BundleExportReport {
  std::string output_path;
  bool encrypted = false;
  std::string cipher_suite;
  std::optional<std::string> pq_keyfile_path;
  bool include_db = false;
  std::uint64_t db_files_included = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::string manifest_sha256;
};
// Compact, keys in field order.
std::string bundle_export_report_to_json(const BundleExportReport& report);

inline constexpr std::string_view kBareSuite = "unencrypted-zip";
inline constexpr std::string_view kSealedSuite = "zorv-native-sealed";

// True when `path` lies in a project marked isolated (`.zorv/isolated`), the home included.
bool is_in_isolated_project(const std::filesystem::path& home, const std::filesystem::path& path);

// The portable part of the home (memory, skills, on request database snapshots) as one bundle
// file: bare, sealed, or in the passphrase vault.
Result<BundleExportReport> export_portable_bundle(const core::HomeLayout& home,
                                                  const std::filesystem::path& output,
                                                  const BundleExportOptions& options);

}  // namespace zorv::bundle

namespace zorv::record_kit {

ZORV_RECORD(bundle::BundleExportReport, "BundleExportReport",
            required("output_path", &R::output_path), required("encrypted", &R::encrypted),
            required("cipher_suite", &R::cipher_suite),
            nullable("pq_keyfile_path", &R::pq_keyfile_path),
            required("include_db", &R::include_db),
            required("db_files_included", &R::db_files_included),
            required("file_count", &R::file_count), required("total_bytes", &R::total_bytes),
            required("manifest_sha256", &R::manifest_sha256));

}  // namespace zorv::record_kit
