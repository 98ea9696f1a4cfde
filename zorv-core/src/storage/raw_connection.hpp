#pragma once

#include "storage/sqlite.hpp"

// Included only by storage's own sources: the few steps written against SQLite's C API reach
// a connection's handle through here.
namespace zorv::storage {

struct RawConnection {
  [[nodiscard]] static sqlite3* handle(const Connection& conn) noexcept { return conn.handle(); }
};

}  // namespace zorv::storage
