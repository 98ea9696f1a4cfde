#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/home_file_lock.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/agent_db.hpp"
#include "storage/db_router.hpp"

// What keeps one memory (its agent, tier and key) apart from every other on a home wherever a
// name of it could be shared: its document path, its skill's name and SKILL.md path, its block.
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

// Names a skill candidate's registry row `entry` (its agent and version hash filled in) and its
// SKILL.md path under the home's skills folder as its document path `doc_path` is named: the
// key's slug where no other memory's skill on this home holds that name, else the slug with a
// suffix from its agent and full key. A row the memory holds already (the version hash of one
// of the chunks of `doc_path` in `agent_store`, or its own) keeps its name.
Status name_skill_candidate(storage::DbRouter& router, const core::HomeLayout& home,
                            const storage::SqliteStore& agent_store, std::string_view key,
                            const std::string& doc_path, storage::AgentSkillRegistryEntry& entry);

// Deletes the registry rows of `agent_id` whose version hash is `version_hash`: those of the
// skill candidate committed with that hash, none of another memory's.
Status delete_skill_rows(const storage::SqliteStore& agent_store, std::string_view agent_id,
                         std::string_view version_hash);

// How long a commit waits for the turn to claim a document path before it gives up; the holder
// keeps it for one commit's transaction, itself bounded by the database's busy time-out.
inline constexpr std::chrono::milliseconds kPathTurnTimeout{20000};

// The file whose `home_file_lock` is the turn of the commits that may claim the document path
// `plain_path` ("memory://<tier>/<slug>", before any suffix), shared by the processes of one
// home. Paths are spread over a few such locks.
std::filesystem::path document_path_lock_file(const core::HomeLayout& home,
                                              std::string_view plain_path);

// Takes that turn, for the choice of a new memory's document path and the write that stores it:
// two processes committing two keys of one slug at once never both find the plain path free.
// Io when it is not had within `timeout`.
Result<std::unique_lock<core::HomeFileLock>> take_path_turn(
    const core::HomeLayout& home, std::string_view plain_path,
    std::chrono::milliseconds timeout = kPathTurnTimeout);

}  // namespace zorv::memory_commit_engine
