#pragma once

#include <cstddef>

namespace zorv::storage {

// SQLite's page caches, every connection's, kept in slabs of pages mapped for them alone
// instead of the allocator's heap. A page the cache gives up (a shrink, a truncation, a
// connection closed) frees its slot; a slab whose slots are all free is unmapped, so what a
// burst of reads or a large transaction cached goes back to the system once it is given up,
// rather than staying behind as free heap that other allocations pin.
//
// Installed once, before SQLite starts: every opening of a connection goes through it first.
// False when SQLite had already been started by someone else; the caches then stay SQLite's own.
bool install_page_cache();

// A few emptied slabs are kept mapped for the next cache to need one (a statement's temporary
// table comes and goes with each call); this unmaps them. Their bytes.
std::size_t release_spare_page_slabs();

struct PageCacheFigures {
  // Slabs mapped, the spare ones included, and the caches' hash tables large enough to be mapped.
  std::size_t mapped_bytes = 0;
  std::size_t spare_bytes = 0;
  // Pages the caches of database files hold, every connection's together. A cache that needs
  // a page while these are at the RAM budget reuses one of its own, if it has one unpinned.
  std::size_t cached_bytes = 0;
};
PageCacheFigures page_cache_figures();

}  // namespace zorv::storage
