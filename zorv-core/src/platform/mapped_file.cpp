/*
 * Copies byte ranges of a regular file into private memory and hands the copy out as a move-only
 * owner. Both public functions end in MappedFileReader::copy, which opens the file, takes a stamp
 * of its size and times, checks the ranges against that size, maps memory, fills it and takes the
 * stamp again. Only a file whose two stamps agree yields filled memory. Failures come back as a
 * ReadError, and a map already made is released by the MappedFile that holds it.
 */
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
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

// Exists and Io share the fallback after the switch. There is no default label, so a compiler that
// warns about unhandled enumerators will point here when a kind is added.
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

// The source is left with a null pointer and zero sizes, so its destructor unmaps nothing and the
// map keeps a single owner.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_size_(std::exchange(other.file_size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the memory and then keep the stale pointer to it.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_size_ = std::exchange(other.file_size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  // size_ is the length given to mmap, so the whole map goes. An empty copy has a null pointer and
  // nothing to release.
  if (data_ != nullptr) ::munmap(data_, size_);
}

namespace {

// What says a file was written: its size and its two times, as fstat gives them.
struct Written {
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

std::optional<Written> written_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Written{st.st_size, st.st_mtim, st.st_ctim};
}

// The change time is compared too because a program can set the modification time back after a
// rewrite, while ordinary calls cannot choose the change time.
bool same_stamp(const Written& a, const Written& b) {
  const auto same = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.size == b.size && same(a.mtime, b.mtime) && same(a.ctime, b.ctime);
}

constexpr std::string_view kChanged =
    "changed while it was read (another program wrote it meanwhile)";

}  // namespace

struct MappedFileReader {
  static std::expected<MappedFile, ReadError> copy(const fs::path& path, std::uint64_t max_bytes,
                                                   std::span<const FileRange> asked, bool whole);
};

std::expected<MappedFile, ReadError> MappedFileReader::copy(const fs::path& path,
                                                            std::uint64_t max_bytes,
                                                            std::span<const FileRange> asked,
                                                            bool whole) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  auto opened = util::open_guarded(
      path, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .final_link = util::FinalLink::Follow});
  if (!opened) return std::unexpected(from_open_error(opened.error()));
  const auto before = written_stamp(opened->fd());
  if (!before) {
    return std::unexpected(
        map_error(ReadFailure::Io, std::error_code(errno, std::generic_category()).message()));
  }
  const auto size = static_cast<std::uint64_t>(before->size);
  // The limit is held against the whole file, not the bytes asked for: ten bytes of a file over
  // the limit are still refused.
  if (size > max_bytes) {
    return std::unexpected(map_error(ReadFailure::TooLarge, larger_than(max_bytes)));
  }
  const FileRange all{0, size};
  const std::span<const FileRange> ranges = whole ? std::span(&all, 1) : asked;
  std::uint64_t extent = 0;
  for (const auto& r : ranges) {
    // The offset is tested first so that the subtraction cannot wrap. With a size of 100, offset
    // 90 and length 20 fail because 20 > 10, while offset 100 with length 0 passes.
    if (r.offset > size || r.length > size - r.offset) {
      return std::unexpected(map_error(
          ReadFailure::Io, fmt::format("{} bytes at offset {} lie past its end ({} bytes)",
                                       r.length, r.offset, size)));
    }
    // The sum is at most `size` after the check above, so it cannot overflow. Ranges {0, 10} and
    // {90, 5} give an extent of 95.
    extent = std::max(extent, r.offset + r.length);
  }
  MappedFile out;
  out.file_size_ = size;
  // mmap refuses a length of zero, so an empty file or an empty list returns here with a null
  // pointer but with file_size_ set.
  if (extent == 0) return out;
  if (extent > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(map_error(ReadFailure::TooLarge, larger_than(max_bytes)));
  }
  // Reserved by nothing: only the pages the reads below fill cost memory.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(extent), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED)
    return std::unexpected(
        map_error(ReadFailure::Io, std::error_code(errno, std::generic_category()).message()));
  // From here `out` owns the map, so each error return below unmaps it.
  out.data_ = static_cast<char*>(map);
  out.size_ = static_cast<std::size_t>(extent);
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  for (const auto& r : ranges) {
    std::uint64_t done = 0;
    while (done < r.length) {
      // pread may return fewer bytes than wanted, so the loop goes on from `done`. A 20 MiB range
      // takes at least three reads: 8, 8 and 4 MiB.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, r.length - done));
      const auto at = r.offset + done;
      const ssize_t got = ::pread(opened->fd(), out.data_ + at, want, static_cast<off_t>(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(
            map_error(ReadFailure::Io, std::error_code(errno, std::generic_category()).message()));
      }
      // Shorter than it was when it was opened: cut or being rewritten by another program.
      if (got == 0) return std::unexpected(map_error(ReadFailure::Io, std::string(kChanged)));
      done += static_cast<std::uint64_t>(got);
    }
  }
  // Must come after the last read, since a write between the two stamps could have mixed old and
  // new bytes in the copy.
  const auto after = written_stamp(opened->fd());
  if (!after || !same_stamp(*before, *after)) {
    return std::unexpected(map_error(ReadFailure::Io, std::string(kChanged)));
  }
  (void)::mprotect(out.data_, out.size_, PROT_READ);
  return out;
}

std::expected<MappedFile, ReadError> copy_file_ranges(const fs::path& path, std::uint64_t max_bytes,
                                                      std::span<const FileRange> ranges) {
  // The false flag keeps an empty list apart from a request for the whole file: no ranges give an
  // empty copy.
  return MappedFileReader::copy(path, max_bytes, ranges, false);
}

std::expected<MappedFile, ReadError> copy_regular_file(const fs::path& path,
                                                       std::uint64_t max_bytes) {
  return MappedFileReader::copy(path, max_bytes, {}, true);
}

}  // namespace zorv::platform
