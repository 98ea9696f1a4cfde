#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "util/database_files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

ReadError map_error(ReadFailure kind, std::string reason) {
  return ReadError{kind, std::move(reason)};
}

ReadError from_open_error(const util::OpenError& error) {
  switch (error.kind) {
    case util::OpenFailure::NotFound:
      return map_error(ReadFailure::NotFound, error.reason);
    case util::OpenFailure::Link:
      return map_error(ReadFailure::Link, error.reason);
    case util::OpenFailure::NotRegular:
      return map_error(ReadFailure::NotRegular, error.reason);
    case util::OpenFailure::Database:
      return map_error(ReadFailure::Database, error.reason);
    case util::OpenFailure::Outside:
      return map_error(ReadFailure::Outside, error.reason);
    case util::OpenFailure::Exists:
    case util::OpenFailure::Io:
      break;
  }
  return map_error(ReadFailure::Io, error.reason);
}

std::string larger_than(std::uint64_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::expected<MappedFile, ReadError> map_regular_file(const fs::path& path,
                                                      std::uint64_t max_bytes) {
  auto opened = util::open_guarded(
      path, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .final_link = util::FinalLink::Follow});
  if (!opened) return std::unexpected(from_open_error(opened.error()));
  const std::uint64_t size = opened->size();
  if (size > max_bytes) {
    return std::unexpected(map_error(ReadFailure::TooLarge, larger_than(max_bytes)));
  }
  MappedFile out;
  if (size == 0) return out;
  if (size > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(map_error(ReadFailure::TooLarge, larger_than(max_bytes)));
  }
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ,
                     MAP_PRIVATE | MAP_NORESERVE, opened->fd(), 0);
  if (map == MAP_FAILED)
    return std::unexpected(
        map_error(ReadFailure::Io, std::error_code(errno, std::generic_category()).message()));
  // The map keeps the file; its descriptor (never a database's, the opener saw to that) goes.
  out.data_ = static_cast<char*>(map);
  out.size_ = static_cast<std::size_t>(size);
  return out;
}

}  // namespace zorv::platform
