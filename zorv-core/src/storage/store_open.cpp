/*
 * Both openers delegate to open_store and differ only in the schema callback they pass it.
 */
#include "storage/store_open.hpp"

#include "storage/schema.hpp"

namespace zorv::storage {

Result<StorePtr> open_store_full(const std::filesystem::path& path, std::size_t readers) {
  return open_store(path, readers, [](Connection& conn) -> Status {
    // A core failure is returned unchanged, and the extended schema is then not attempted.
    if (auto core = create_core_schema(conn); !core) return core;
    return create_extended_schema(conn);
  });
}

Result<StorePtr> open_store_core(const std::filesystem::path& path, std::size_t readers) {
  return open_store(path, readers, [](Connection& conn) { return create_core_schema(conn); });
}

}  // namespace zorv::storage
