#pragma once

#include <filesystem>
#include <string_view>

#include "error/core_error.hpp"
#include "storage/db_router.hpp"

// What keeps one memory (its agent, tier and key) apart from every other on a home, where the
// names it is given elsewhere (its block in a memory file) were once shared.
namespace zorv::memory_commit_engine {

// Whether `file` holds an unmarked block of this key and content that no stored chunk owns: an
// earlier build, stopped between its append and its commit, left it there, and a retry of the
// same memory takes it over. A block an earlier build's chunk of the same id still owns (any
// agent's, in a tier of this file) is that memory's and stays. The caller holds the file's
// `home_file_lock`.
Result<bool> holds_unowned_legacy_block(storage::DbRouter& router,
                                        const std::filesystem::path& memory_dir,
                                        std::string_view file, std::string_view key,
                                        std::string_view content);

// Cuts those blocks out of the file, so that the block the retry appends is the only one of the
// memory; the number cut. The caller holds the file's `home_file_lock`.
Result<std::size_t> cut_legacy_blocks(const std::filesystem::path& memory_dir,
                                      std::string_view file, std::string_view key,
                                      std::string_view content);

}  // namespace zorv::memory_commit_engine
