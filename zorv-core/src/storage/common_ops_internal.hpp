#pragma once

#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "storage/common_ops.hpp"
#include "storage/sqlite.hpp"

// Steps shared by the chunk and vector writer jobs.
namespace zorv::storage {

std::string_view insert_chunk_sql();
// Binds the chunk's twelve fields and `now` (both times) to the insert statement and runs it.
Status insert_chunk(Statement& insert, const MemoryChunk& chunk, const std::string& now);
// Deletes the row with this id with its vector rows, when there is one.
Status delete_chunk_by_id(Connection& conn, const std::string& id);

}  // namespace zorv::storage
