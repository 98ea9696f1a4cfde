#pragma once

// Recognises browser page snapshots and similar noise in imported text and removes it: from
// any text (`strip_page_snapshots`) and from the memory notes on disk (`clean_noisy_imports`).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::importers {

struct NoiseCleanReport {
  std::uint64_t files_scanned = 0;
  std::uint64_t files_cleaned = 0;
  std::uint64_t lines_removed = 0;
  std::uint64_t bytes_saved = 0;

  friend bool operator==(const NoiseCleanReport&, const NoiseCleanReport&) = default;
};

json::Value noise_clean_report_to_json(const NoiseCleanReport& report);

bool is_noise_line(std::string_view line);

struct StrippedText {
  std::string text;
  std::uint64_t lines_removed = 0;
};
StrippedText strip_page_snapshots(std::string_view text);

// Rewrites the decision, reflex and bridge notes and every `.md` note under `02_DOMAINS`
// without their noise. Each file is replaced whole, under its home file lock, so a memory
// commit appending to it at the same moment is not lost.
Result<NoiseCleanReport> clean_noisy_imports(const core::HomeLayout& home);

}  // namespace zorv::importers

namespace zorv::record_kit {

template <>
struct RecordInfo<importers::NoiseCleanReport> {
  static constexpr std::string_view name = "NoiseCleanReport";
  static constexpr std::string_view type_id =
      "zorv_core::importers::noise_filter::NoiseCleanReport";
  static const auto& fields() {
    using R = importers::NoiseCleanReport;
    static const auto f = std::tuple{
        required("files_scanned", &R::files_scanned), required("files_cleaned", &R::files_cleaned),
        required("lines_removed", &R::lines_removed), required("bytes_saved", &R::bytes_saved)};
    return f;
  }
};

}  // namespace zorv::record_kit
