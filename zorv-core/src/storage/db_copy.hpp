#pragma once

#include <filesystem>

#include "error/core_error.hpp"

namespace zorv::storage {

// Copies the database `source` page by page into `dest` with SQLite's online backup, so a
// writer committing meanwhile never yields a torn copy, and a `dest` that other connections
// hold open sees one consistent change instead of a file rewritten under it. `dest` is
// created when missing. Busy or locked steps are retried for up to 30 seconds.
Status copy_database(const std::filesystem::path& source, const std::filesystem::path& dest);

// PRAGMA integrity_check of the database at `path`; true when it answers "ok".
Result<bool> database_is_intact(const std::filesystem::path& path);

}  // namespace zorv::storage
