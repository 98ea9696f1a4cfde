#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/file_status.hpp"

namespace zorv::platform {

// A read-only private map of a whole regular file, opened through the one opener with its final
// link followed (a database is refused unopened). The map holds the file's own pages: a byte
// costs memory only once it is touched, so a reader that looks at a few ranges of a large or
// sparse file pays for those alone, and the pages stay the kernel's to drop and read again.
// The file must not shrink while it is mapped: a touched page past its new end faults.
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

 private:
  friend std::expected<MappedFile, ReadError> map_regular_file(const std::filesystem::path&,
                                                               std::uint64_t);
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Maps the file at `path` (a file over `max_bytes` is `TooLarge`, unmapped; an empty file
// gives an empty map).
std::expected<MappedFile, ReadError> map_regular_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes);

}  // namespace zorv::platform
