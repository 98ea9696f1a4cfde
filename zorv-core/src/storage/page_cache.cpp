#include "storage/page_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "compute/runtime_budget.hpp"
#include "platform/anonymous_pages.hpp"

namespace zorv::storage {

namespace {

// Large enough that a cache of a few hundred MiB needs a few thousand mappings at most, small
// enough that a statement's temporary table touches one.
constexpr std::size_t kSlabBytes = 256 * 1024;
constexpr std::size_t kMinSlotsPerSlab = 8;
// Emptied slabs kept for reuse between the idle releases.
constexpr std::size_t kMaxSpareSlabs = 32;
// A hash table this large is mapped like the slabs; a smaller one is an ordinary allocation.
constexpr std::size_t kMappedHashBytes = 64 * 1024;
constexpr unsigned kMinHashSize = 256;
constexpr unsigned kMaxCachePages = 0x7fff0000;

constexpr std::size_t round8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

struct Slab;

// One cached page: SQLite sees `base` (the page's buffer lies in the slab's data area, its
// extra bytes right after this header).
struct Page {
  sqlite3_pcache_page base;
  Page* hash_next;  // the next page in the bucket, or the next free slot
  // On the recently-unpinned list, or both null while pinned (the anchor's point at itself).
  Page* lru_prev;
  Page* lru_next;
  Slab* slab;
  unsigned key;
};

// A mapping: the page buffers first (each aligned as its size, for a power of two up to the
// system's page), then this record, then one header per slot.
struct Slab {
  Slab* prev;  // the owning cache's slabs with a free slot
  Slab* next;
  Page* free;      // slots given back
  unsigned used;   // slots holding a page
  unsigned fresh;  // slots from here on never handed out
  bool open;       // on the list of slabs with a free slot
};

std::atomic<std::size_t> g_mapped_bytes{0};
// Pages (with their headers) held by the caches of database files, every connection's together:
// each connection may cache up to the RAM budget, but all of them together no more than that.
std::atomic<std::size_t> g_cached_bytes{0};

std::size_t cache_budget_bytes() {
  const std::int64_t kib = -compute::sqlite_memory_budget().first;
  return kib > 0 ? static_cast<std::size_t>(kib) * 1024 : 0;
}

struct SparePool {
  std::mutex mu;
  std::array<void*, kMaxSpareSlabs> slabs{};
  std::size_t count = 0;
};

SparePool& spare_pool() {
  static SparePool* pool = new SparePool;  // used up to the last connection's close
  return *pool;
}

void* map_slab(std::size_t bytes) {
  if (bytes == kSlabBytes) {
    auto& pool = spare_pool();
    std::lock_guard lock(pool.mu);
    if (pool.count > 0) return pool.slabs[--pool.count];
  }
  void* pages = platform::map_anonymous_pages(bytes);
  if (pages != nullptr) g_mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return pages;
}

void unmap_slab(void* pages, std::size_t bytes) {
  if (bytes == kSlabBytes) {
    auto& pool = spare_pool();
    std::lock_guard lock(pool.mu);
    if (pool.count < kMaxSpareSlabs) {
      pool.slabs[pool.count++] = pages;
      return;
    }
  }
  platform::unmap_anonymous_pages(pages, bytes);
  g_mapped_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// A connection's cache of one database file. SQLite never calls into one cache from two
// threads at once (a connection is used by one thread at a time, and caches are not shared
// between connections), so only the spare slabs need a lock.
struct Cache {
  std::size_t page_size = 0;
  std::size_t extra_offset = 0;  // from a header to its extra bytes
  std::size_t stride = 0;        // from one header to the next
  std::size_t capacity = 0;      // slots per slab
  std::size_t slab_bytes = 0;
  bool purgeable = false;
  unsigned max_pages = 0;
  unsigned ninety_pct = 0;
  unsigned pages = 0;       // in the hash table, pinned or not
  unsigned recyclable = 0;  // of them unpinned
  unsigned max_key = 0;
  Page** hash = nullptr;
  unsigned hash_size = 0;
  Page lru{};  // anchor: lru_next the most recently unpinned, lru_prev the least
  Slab* open = nullptr;

  Slab* slab_of(std::byte* mapping) const {
    return reinterpret_cast<Slab*>(mapping + capacity * page_size);
  }
  std::byte* mapping_of(Slab* slab) const {
    return reinterpret_cast<std::byte*>(slab) - capacity * page_size;
  }
  Page* header(Slab* slab, std::size_t i) const {
    return reinterpret_cast<Page*>(reinterpret_cast<std::byte*>(slab) + round8(sizeof(Slab)) +
                                   i * stride);
  }
};

bool hash_is_mapped(unsigned size) {
  return size * sizeof(Page*) >= kMappedHashBytes;
}

Page** new_hash(unsigned size) {
  const std::size_t bytes = size * sizeof(Page*);
  if (hash_is_mapped(size)) {
    void* pages = platform::map_anonymous_pages(bytes);  // zero-filled
    if (pages != nullptr) g_mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return static_cast<Page**>(pages);
  }
  void* table = sqlite3_malloc64(bytes);
  if (table != nullptr) std::memset(table, 0, bytes);
  return static_cast<Page**>(table);
}

void free_hash(Page** table, unsigned size) {
  if (table == nullptr) return;
  if (hash_is_mapped(size)) {
    const std::size_t bytes = size * sizeof(Page*);
    platform::unmap_anonymous_pages(table, bytes);
    g_mapped_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  } else {
    sqlite3_free(table);
  }
}

// Doubles the table; on failure the old one stays, only longer chains.
void grow_hash(Cache& c) {
  const unsigned size = std::max(c.hash_size * 2, kMinHashSize);
  Page** table = new_hash(size);
  if (table == nullptr) return;
  for (unsigned i = 0; i < c.hash_size; ++i) {
    for (Page* p = c.hash[i]; p != nullptr;) {
      Page* next = p->hash_next;
      Page*& bucket = table[p->key & (size - 1)];
      p->hash_next = bucket;
      bucket = p;
      p = next;
    }
  }
  free_hash(c.hash, c.hash_size);
  c.hash = table;
  c.hash_size = size;
}

void open_slab(Cache& c, Slab* s) {
  s->prev = nullptr;
  s->next = c.open;
  if (c.open != nullptr) c.open->prev = s;
  c.open = s;
  s->open = true;
}

void close_slab(Cache& c, Slab* s) {
  if (s->prev != nullptr)
    s->prev->next = s->next;
  else
    c.open = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->open = false;
}

Page* alloc_page(Cache& c) {
  if (c.open == nullptr) {
    auto* mapping = static_cast<std::byte*>(map_slab(c.slab_bytes));
    if (mapping == nullptr) return nullptr;
    Slab* s = c.slab_of(mapping);
    *s = Slab{};
    open_slab(c, s);
  }
  Slab* s = c.open;
  Page* p = s->free;
  if (p != nullptr) {
    s->free = p->hash_next;
  } else {
    const std::size_t i = s->fresh++;
    p = c.header(s, i);
    p->base.pBuf = c.mapping_of(s) + i * c.page_size;
    p->base.pExtra = reinterpret_cast<std::byte*>(p) + c.extra_offset;
    p->slab = s;
  }
  if (++s->used == c.capacity) close_slab(c, s);
  if (c.purgeable) g_cached_bytes.fetch_add(c.page_size + c.stride, std::memory_order_relaxed);
  return p;
}

void free_page(Cache& c, Page* p) {
  if (c.purgeable) g_cached_bytes.fetch_sub(c.page_size + c.stride, std::memory_order_relaxed);
  Slab* s = p->slab;
  p->hash_next = s->free;
  s->free = p;
  --s->used;
  if (s->used == 0) {
    if (s->open) close_slab(c, s);
    unmap_slab(c.mapping_of(s), c.slab_bytes);
  } else if (!s->open) {
    open_slab(c, s);
  }
}

bool is_pinned(const Page* p) {
  return p->lru_next == nullptr;
}

void pin(Cache& c, Page* p) {
  if (is_pinned(p)) return;
  p->lru_prev->lru_next = p->lru_next;
  p->lru_next->lru_prev = p->lru_prev;
  p->lru_prev = p->lru_next = nullptr;
  --c.recyclable;
}

void unlink_from_hash(Cache& c, Page* p) {
  Page** link = &c.hash[p->key & (c.hash_size - 1)];
  while (*link != p) link = &(*link)->hash_next;
  *link = p->hash_next;
  --c.pages;
}

// Frees the least recently unpinned pages while the cache holds more than `limit`.
void enforce_limit(Cache& c, unsigned limit) {
  while (c.pages > limit && c.lru.lru_prev != &c.lru) {
    Page* p = c.lru.lru_prev;
    pin(c, p);
    unlink_from_hash(c, p);
    free_page(c, p);
  }
}

void drop_from(Cache& c, unsigned limit) {
  if (c.hash_size == 0) return;
  const unsigned mask = c.hash_size - 1;
  unsigned h = 0;
  unsigned stop = 0;
  if (c.max_key - limit < c.hash_size) {
    // Only the last few keys: only their buckets.
    h = limit & mask;
    stop = c.max_key & mask;
  } else {
    h = 0;
    stop = mask;
  }
  for (;;) {
    Page** link = &c.hash[h];
    while (Page* p = *link) {
      if (p->key >= limit) {
        *link = p->hash_next;
        --c.pages;
        pin(c, p);
        free_page(c, p);
      } else {
        link = &p->hash_next;
      }
    }
    if (h == stop) break;
    h = (h + 1) & mask;
  }
}

Cache& cache_of(sqlite3_pcache* p) {
  return *reinterpret_cast<Cache*>(p);
}
Page* page_of(sqlite3_pcache_page* p) {
  return reinterpret_cast<Page*>(p);
}

// SQLite's own cache, started and shut down beside this one though it holds no page: its start
// makes the mutex under which SQLite's other page-sized buffers (a pager's scratch page, a
// cursor's temporary space) are counted, from any thread.
sqlite3_pcache_methods2 g_default_cache{};

int cache_init(void*) {
  return g_default_cache.xInit != nullptr ? g_default_cache.xInit(g_default_cache.pArg) : SQLITE_OK;
}
void cache_shutdown(void*) {
  if (g_default_cache.xShutdown != nullptr) g_default_cache.xShutdown(g_default_cache.pArg);
}

sqlite3_pcache* cache_create(int page_size, int extra_size, int purgeable) {
  auto* c = new (std::nothrow) Cache;
  if (c == nullptr) return nullptr;
  c->page_size = static_cast<std::size_t>(page_size);
  c->extra_offset = round8(sizeof(Page));
  c->stride = c->extra_offset + round8(static_cast<std::size_t>(extra_size));
  const std::size_t slot = c->page_size + c->stride;
  const std::size_t head = round8(sizeof(Slab));
  c->capacity = kSlabBytes > head ? (kSlabBytes - head) / slot : 0;
  if (c->capacity >= kMinSlotsPerSlab) {
    c->slab_bytes = kSlabBytes;
  } else {
    c->capacity = kMinSlotsPerSlab;
    c->slab_bytes = c->capacity * slot + head;
  }
  c->purgeable = purgeable != 0;
  c->lru.lru_prev = c->lru.lru_next = &c->lru;
  grow_hash(*c);
  if (c->hash == nullptr) {
    delete c;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void cache_cachesize(sqlite3_pcache* p, int pages) {
  Cache& c = cache_of(p);
  if (!c.purgeable) return;
  c.max_pages = std::min(static_cast<unsigned>(std::max(pages, 0)), kMaxCachePages);
  c.ninety_pct = static_cast<unsigned>(std::uint64_t{c.max_pages} * 9 / 10);
  enforce_limit(c, c.max_pages);
}

int cache_pagecount(sqlite3_pcache* p) {
  return static_cast<int>(cache_of(p).pages);
}

sqlite3_pcache_page* cache_fetch(sqlite3_pcache* p, unsigned key, int create) {
  Cache& c = cache_of(p);
  for (Page* page = c.hash[key & (c.hash_size - 1)]; page != nullptr; page = page->hash_next) {
    if (page->key == key) {
      pin(c, page);
      return &page->base;
    }
  }
  if (create == 0) return nullptr;
  // Asked only if it is easy: not when nearly every page is in use, so that SQLite first
  // writes dirty pages out and then asks again, insisting.
  const unsigned pinned = c.pages - c.recyclable;
  if (create == 1 && (pinned >= c.max_pages || pinned >= c.ninety_pct)) return nullptr;
  if (c.pages >= c.hash_size) grow_hash(c);

  Page* page = nullptr;
  // Past its own limit, or with the caches of every connection at the budget, the page read
  // last longest ago is taken for it instead of a new one.
  if (c.purgeable && c.lru.lru_prev != &c.lru &&
      (c.pages + 1 >= c.max_pages ||
       g_cached_bytes.load(std::memory_order_relaxed) >= cache_budget_bytes())) {
    page = c.lru.lru_prev;
    unlink_from_hash(c, page);
    pin(c, page);
  } else {
    page = alloc_page(c);
    if (page == nullptr) return nullptr;
    page->lru_prev = page->lru_next = nullptr;
  }
  Page*& bucket = c.hash[key & (c.hash_size - 1)];
  page->key = key;
  page->hash_next = bucket;
  bucket = page;
  ++c.pages;
  // SQLite tells a new page from a cached one by this word.
  *static_cast<void**>(page->base.pExtra) = nullptr;
  c.max_key = std::max(c.max_key, key);
  return &page->base;
}

void cache_unpin(sqlite3_pcache* p, sqlite3_pcache_page* pg, int discard) {
  Cache& c = cache_of(p);
  Page* page = page_of(pg);
  if (discard != 0 || (c.purgeable && c.pages > c.max_pages)) {
    unlink_from_hash(c, page);
    free_page(c, page);
    return;
  }
  page->lru_prev = &c.lru;
  page->lru_next = c.lru.lru_next;
  c.lru.lru_next->lru_prev = page;
  c.lru.lru_next = page;
  ++c.recyclable;
}

void cache_rekey(sqlite3_pcache* p, sqlite3_pcache_page* pg, unsigned old_key, unsigned new_key) {
  Cache& c = cache_of(p);
  Page* page = page_of(pg);
  (void)old_key;
  unlink_from_hash(c, page);
  ++c.pages;
  page->key = new_key;
  Page*& bucket = c.hash[new_key & (c.hash_size - 1)];
  page->hash_next = bucket;
  bucket = page;
  c.max_key = std::max(c.max_key, new_key);
}

void cache_truncate(sqlite3_pcache* p, unsigned limit) {
  Cache& c = cache_of(p);
  if (limit > c.max_key) return;
  drop_from(c, limit);
  c.max_key = limit - 1;
}

void cache_destroy(sqlite3_pcache* p) {
  Cache* c = &cache_of(p);
  for (unsigned h = 0; h < c->hash_size; ++h) {
    for (Page* page = c->hash[h]; page != nullptr;) {
      Page* next = page->hash_next;
      free_page(*c, page);
      page = next;
    }
  }
  free_hash(c->hash, c->hash_size);
  delete c;
}

void cache_shrink(sqlite3_pcache* p) {
  Cache& c = cache_of(p);
  if (c.purgeable) enforce_limit(c, 0);
}

const sqlite3_pcache_methods2 kMethods = {
    1,
    nullptr,
    cache_init,
    cache_shutdown,
    cache_create,
    cache_cachesize,
    cache_pagecount,
    cache_fetch,
    cache_unpin,
    cache_rekey,
    cache_truncate,
    cache_destroy,
    cache_shrink,
};

}  // namespace

bool install_page_cache() {
  static const bool installed = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &g_default_cache) != SQLITE_OK) return false;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &kMethods) == SQLITE_OK;
  }();
  return installed;
}

std::size_t release_spare_page_slabs() {
  std::array<void*, kMaxSpareSlabs> slabs{};
  std::size_t count = 0;
  {
    auto& pool = spare_pool();
    std::lock_guard lock(pool.mu);
    count = pool.count;
    std::copy_n(pool.slabs.begin(), count, slabs.begin());
    pool.count = 0;
  }
  for (std::size_t i = 0; i < count; ++i) platform::unmap_anonymous_pages(slabs[i], kSlabBytes);
  g_mapped_bytes.fetch_sub(count * kSlabBytes, std::memory_order_relaxed);
  return count * kSlabBytes;
}

PageCacheFigures page_cache_figures() {
  PageCacheFigures figures;
  figures.mapped_bytes = g_mapped_bytes.load(std::memory_order_relaxed);
  figures.cached_bytes = g_cached_bytes.load(std::memory_order_relaxed);
  auto& pool = spare_pool();
  std::lock_guard lock(pool.mu);
  figures.spare_bytes = pool.count * kSlabBytes;
  return figures;
}

}  // namespace zorv::storage
