#pragma once

// Whole lines of a regular file that others append to (agent transcripts, logs), read from a
// cursor in windows of bounded size, so that however much a file grew since the last read, one
// read holds at most one window in memory and an endless line is passed over, never held.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::platform {

// What to do with the bytes before the first line feed of a window.
enum class FirstLine {
  keep,            // they start a line (the file's start, or a tail read that keeps fragments)
  drop,            // the read starts inside a line on purpose (a tail window)
  drop_if_inside,  // dropped when the byte before the start is not a line feed
};

struct LineWindow {
  std::uint64_t start = 0;  // file offset of data[0]
  std::string data;         // the bytes read, at most the window
  // [begin, end) ranges of data holding whole lines of at most the line cap, each with its
  // line feed; over-long lines fall between them.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  // Where the next read starts: past the last line consumed (kept or passed over), or inside
  // an over-long line that is still being passed over. An unfinished short line is left.
  std::uint64_t next = 0;
  std::uint64_t size = 0;               // the file's size when it was read
  std::uint64_t long_lines_passed = 0;  // over-long lines (or pieces of one) left out
};

// Reads at most `window_bytes` from `offset` of the regular file at `path`, opened without
// following a link at its last component. A line longer than `line_cap` bytes (line feed
// included) is left out; when one runs past the window, `next` moves past what was read of it
// and the following read (with `FirstLine::drop_if_inside`) skips the rest of it. Fails when
// the path is not a regular file or cannot be opened, or when a read fails.
Result<LineWindow> read_line_window(const std::filesystem::path& path, std::uint64_t offset,
                                    std::size_t window_bytes, std::size_t line_cap,
                                    FirstLine first);

}  // namespace zorv::platform
