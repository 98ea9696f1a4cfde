#pragma once

#include <optional>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

namespace zorv::projects {

// A connection of its own to the shared database (outside its store's readers and writer),
// with the pragmas and schema in place; nothing, and nothing created, when shared.db is absent.
Result<std::optional<storage::Connection>> open_catalog_db(const HomeLayout& home);

}  // namespace zorv::projects
