#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "error/core_error.hpp"
#include "util/unique_fd.hpp"

namespace zorv::platform {

// An open file, closed with the object. Used where a file is written in pieces at known
// offsets by several threads (each with its own handle), or streamed in blocks.
class FileHandle {
 public:
  // An existing file, opened for writing without truncating it.
  static Result<FileHandle> open_existing_for_write(const std::filesystem::path& path);
  // Created or truncated to zero, mode 0644.
  static Result<FileHandle> create_truncated(const std::filesystem::path& path);
  static Result<FileHandle> open_for_read(const std::filesystem::path& path);

  FileHandle(FileHandle&& other) noexcept = default;
  FileHandle& operator=(FileHandle&& other) noexcept = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() = default;

  // Sets the file's length (sparse where the file system allows).
  Status resize(std::uint64_t size);
  // Writes every byte at `offset`, retrying short and interrupted writes.
  Status write_at(std::string_view bytes, std::uint64_t offset);
  // Appends every byte at the current position.
  Status write_all(std::string_view bytes);
  // Reads up to `buffer.size()` bytes; 0 at the end of the file.
  Result<std::size_t> read_some(std::span<char> buffer);
  // The device, inode and length of the open file.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
  };
  Result<Identity> identity() const;
  // Reads up to `buffer.size()` bytes at `offset`, leaving the position as it was; 0 at the end.
  Result<std::size_t> read_at(std::span<char> buffer, std::uint64_t offset);

 private:
  FileHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  util::UniqueFd fd_;
  std::filesystem::path path_;
};

// rwxr-xr-x, for programs unpacked from an archive.
Status make_executable(const std::filesystem::path& path);

}  // namespace zorv::platform
