#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/agent_db.hpp"

namespace zorv::storage {
class DbRouter;
}

namespace zorv::skills_engine {

// What one catalog sync pass did. `skills_discovered` counts every listed skill before any
// check or de-duplication, so it may exceed synced plus skipped.
struct SkillSyncReport {
  std::string agent_id;
  std::string inventory_path;
  std::vector<std::string> warnings;
  std::uint64_t skills_discovered = 0;
  std::uint64_t skills_synced = 0;
  std::uint64_t skills_skipped = 0;
  std::uint64_t chunks_indexed = 0;
};

// An accepted skill: its registry row as written and the URI the inventory shows.
struct SyncedSkill {
  storage::AgentSkillRegistryEntry row;
  std::string uri;
};

// Home skills may have at most this many lines, front matter included.
inline constexpr std::uint64_t kMaxSkillLines = 499;

// Lists the home skills (and, on the default home, the Gemini configuration's and the linked
// repository's), checks, de-duplicates and hashes them, writes each into the agent's skill
// registry, both memory databases (chunks without vectors) and the graph, then rewrites the
// agent's skills inventory. Blocking: callers run it off the network threads. A database error
// ends the pass with everything written so far kept.
Result<SkillSyncReport> sync_skill_catalog(const core::HomeLayout& home, storage::DbRouter& router,
                                           std::string_view agent_id);

// Lines as the 499-line rule counts them: line feeds, plus one for an unterminated last line.
std::uint64_t count_skill_lines(std::string_view text);
// The registry name of an external skill: A-Z lowered, anything but [a-z0-9_-] becomes "-",
// 63 characters kept, "-" trimmed at both ends. May be empty.
std::string external_skill_slug(std::string_view name);

// The inventory text for an agent and the accepted skills, and its write (atomic).
std::string render_skills_inventory(std::string_view agent_id,
                                    const std::vector<SyncedSkill>& skills);
Result<std::string> write_skills_inventory(const core::HomeLayout& home, std::string_view agent_id,
                                           const std::vector<SyncedSkill>& skills);

}  // namespace zorv::skills_engine
