#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/file_status.hpp"

namespace zorv::platform {

// The file `read_bounded_file` would read, opened and checked alike, handed to `block` a piece
// at a time (at most 64 KiB) instead of held whole; `last` is set on the final call, whose
// piece is empty. `block` returns false to stop reading. A file past `max_bytes` (whether
// reported or found while reading) fails with `TooLarge` before the piece that crosses the cap
// is handed over; `over_cap` is not used.
std::expected<void, ReadError> stream_bounded_file(
    const std::filesystem::path& path, const BoundedReadOptions& options,
    const std::function<bool(std::string_view piece, bool last)>& block);

}  // namespace zorv::platform
