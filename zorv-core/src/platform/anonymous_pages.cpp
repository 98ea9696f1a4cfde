/*
 * Maps and unmaps private anonymous memory, with one shared rounding to whole pages so that both
 * calls agree on the length.
 */
#include "platform/anonymous_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace zorv::platform {

namespace {

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = memory_page_size();
  // With 4096-byte pages, 1 and 4096 bytes both give 4096, and 4097 gives 8192.
  return (bytes + page - 1) / page * page;
}

}  // namespace

std::size_t memory_page_size() noexcept {
  static const std::size_t size = [] {
    const long reported = sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{4096};
  }();
  return size;
}

void* map_anonymous_pages(std::size_t bytes) noexcept {
  // mmap fails on a zero length, so the call is skipped.
  if (bytes == 0) return nullptr;
  void* pages =
      mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_anonymous_pages(void* pages, std::size_t bytes) noexcept {
  if (pages != nullptr) (void)munmap(pages, whole_pages(bytes));
}

}  // namespace zorv::platform
