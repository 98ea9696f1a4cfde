#include "platform/line_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/database_files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

CoreError errno_error(int code, const fs::path& path) {
  return CoreError::io(std::error_code(code, std::generic_category()), path);
}

// Reads up to `count` bytes at `offset`, retrying short and interrupted reads; fewer only at
// the end of the file.
Result<std::size_t> read_at(int fd, char* out, std::size_t count, std::uint64_t offset,
                            const fs::path& path) {
  std::size_t got = 0;
  while (got < count) {
    const auto n = ::pread(fd, out + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<LineWindow> read_line_window(const fs::path& path, std::uint64_t offset,
                                    std::size_t window_bytes, std::size_t line_cap,
                                    FirstLine first) {
  // The opener refuses a final link, a FIFO or device and a database before anything opens
  // them, and opens the file it checked.
  auto file = util::open_guarded_file(
      path, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .final_link = util::FinalLink::Refuse});
  if (!file) return fail(file.error());
  const int fd = file->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno, path));

  LineWindow w;
  w.start = offset;
  w.next = offset;
  w.size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (offset >= w.size || window_bytes == 0) return w;

  bool drop_first = first == FirstLine::drop;
  if (first == FirstLine::drop_if_inside && offset > 0) {
    char before = '\n';
    auto got = read_at(fd, &before, 1, offset - 1, path);
    if (!got) return fail(got.error());
    drop_first = *got == 1 && before != '\n';
  }

  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, w.size - offset));
  w.data.resize(want);
  auto got = read_at(fd, w.data.data(), want, offset, path);
  if (!got) return fail(got.error());
  w.data.resize(*got);
  const std::string_view data(w.data);

  std::size_t pos = 0;
  if (drop_first) {
    const auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      // The whole window lies inside the line being dropped.
      w.next = offset + data.size();
      return w;
    }
    pos = nl + 1;
  }
  for (auto nl = data.find('\n', pos); nl != std::string_view::npos; nl = data.find('\n', pos)) {
    const std::size_t end = nl + 1;
    if (end - pos > line_cap) {
      ++w.long_lines_passed;
    } else if (!w.runs.empty() && w.runs.back().second == pos) {
      w.runs.back().second = end;
    } else {
      w.runs.emplace_back(pos, end);
    }
    pos = end;
  }
  const std::size_t rest = data.size() - pos;
  // An unfinished line that can no longer fit (or fills a whole window by itself) is passed
  // over from here on; a shorter one waits until it is complete.
  if (rest >= line_cap || (rest > 0 && pos == 0 && data.size() >= window_bytes)) {
    ++w.long_lines_passed;
    w.next = offset + data.size();
  } else {
    w.next = offset + pos;
  }
  return w;
}

}  // namespace zorv::platform
