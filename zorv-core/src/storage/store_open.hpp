#pragma once

#include <cstddef>
#include <filesystem>

#include "storage/writer_queue.hpp"

// The two kinds of store file and the tables each is opened with.
namespace zorv::storage {

// Opens a file as a store, creating it and its folders when missing; `_full` adds the shared
// database's extended schema. 0 readers opens one.
Result<StorePtr> open_store_full(const std::filesystem::path& path, std::size_t readers);
Result<StorePtr> open_store_core(const std::filesystem::path& path, std::size_t readers);

}  // namespace zorv::storage
