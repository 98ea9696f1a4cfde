#pragma once

#include <cstddef>

namespace zorv::platform {

// Private, zero-filled memory straight from the kernel, outside the allocator: unmapping it
// gives every page back at once, whatever else the process allocated meanwhile. `bytes` is
// rounded up to whole pages. Null when the kernel refuses.
[[nodiscard]] void* map_anonymous_pages(std::size_t bytes) noexcept;
// `bytes` as given to `map_anonymous_pages`.
void unmap_anonymous_pages(void* pages, std::size_t bytes) noexcept;
[[nodiscard]] std::size_t memory_page_size() noexcept;

}  // namespace zorv::platform
