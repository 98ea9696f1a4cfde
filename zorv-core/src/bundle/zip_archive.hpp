#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/crypto.hpp"
#include "error/core_error.hpp"

// ZIP archives built and read wholly in memory (libzip).
namespace zorv::bundle {

// Collects entries (Deflate, UTF-8 names) and produces the archive's bytes. The contents must
// stay alive until finish().
class ZipWriter {
 public:
  static Result<ZipWriter> create();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // The error text of the archive library when the entry cannot be added.
  std::expected<void, std::string> add(std::string_view name, std::span<const std::uint8_t> data);
  std::expected<Bytes, std::string> finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ZipEntryInfo {
  std::string name;  // UTF-8 (names in neither UTF-8 nor marked so are read as code page 437)
  bool is_symlink = false;
};

// Reads an archive held in memory; `data` must outlive the reader.
class ZipReader {
 public:
  static std::expected<ZipReader, std::string> open(std::span<const std::uint8_t> data);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  [[nodiscard]] std::uint64_t size() const;
  std::expected<ZipEntryInfo, std::string> entry(std::uint64_t index) const;
  // Index of the entry named exactly `name`.
  [[nodiscard]] std::optional<std::uint64_t> find(std::string_view name) const;
  // Up to `limit` bytes of the entry's uncompressed content (CRC checked when read to its
  // end); Io on a damaged entry.
  Result<Bytes> read(std::uint64_t index, std::uint64_t limit) const;

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorv::bundle
