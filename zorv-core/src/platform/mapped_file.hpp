#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/file_status.hpp"

namespace zorv::platform {

// A byte range of a file: `length` bytes from `offset`.
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct MappedFileReader;

// This process's own copy of byte ranges of a regular file, in an anonymous private map that
// reaches the end of the last range: a byte at the same offset as in the file, the bytes
// between the ranges untouched zero pages that cost nothing (a sparse tail no range names is
// never mapped). Being a copy, nothing another program does to the file later reaches it: a
// map of the file itself faults (SIGBUS) on a page the file no longer holds once the file is
// cut short or rewritten in place.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::string_view bytes() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The file's size when it was read.
  [[nodiscard]] std::uint64_t file_size() const { return file_size_; }

 private:
  friend struct MappedFileReader;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t file_size_ = 0;
};

// Copies the given ranges of the regular file at `path`, opened through the one opener with its
// final link followed (a database is refused unopened). A file over `max_bytes` is `TooLarge`;
// a range past the file's end is `Io`. A file that another program changes while it is read
// (it ends early, or its size, modification or change time moves) is `Io` with a reason that
// says so, never a torn copy taken for the file.
std::expected<MappedFile, ReadError> copy_file_ranges(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes,
                                                      std::span<const FileRange> ranges);

// The whole file, the same way (an empty file gives an empty copy).
std::expected<MappedFile, ReadError> copy_regular_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes);

}  // namespace zorv::platform
