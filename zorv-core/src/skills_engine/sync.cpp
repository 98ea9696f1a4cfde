#include "skills_engine/sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contained_path.hpp"
#include "core/default_home.hpp"
#include "core/ids.hpp"
#include "platform/file_status.hpp"
#include "skills_engine/external_bridge.hpp"
#include "skills_engine/skill_catalog.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/indexing/markdown_chunker.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::skills_engine {

namespace fs = std::filesystem;

namespace {

// One accepted skill as the database phase needs it.
struct AcceptedSkill {
  std::string name;  // home name or external slug
  std::string version_hash;
  std::string text;
  std::string doc_path;
  std::string description;
  std::string uri;
  std::optional<std::string> source;  // external skills only
};

// What every skill of one pass shares.
struct Pass {
  std::string agent_id;
  storage::StorePtr agent;
  storage::StorePtr shared;
  std::unordered_map<std::string, storage::AgentSkillRegistryEntry> previous;
  std::string now;
  SkillSyncReport report;
  std::vector<SyncedSkill> synced;
  storage::SkillSyncWrite agent_write;
  std::vector<storage::DocumentChunks> shared_documents;
  bool agent_node_written = false;
  std::uint64_t pending_skills = 0;
  std::uint64_t pending_chunks = 0;
};

std::string version_hash_of(const CatalogSkill& skill, std::string_view text) {
  if (!skill.resources) return util::sha256_hex(text);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(skill.resources->size());
  for (const auto& r : *skill.resources) pairs.emplace_back(r.uri, r.digest);
  std::sort(pairs.begin(), pairs.end());
  std::string fed;
  for (const auto& [uri, digest] : pairs) {
    fed += uri;
    fed += digest;
  }
  return util::sha256_hex(fed);
}

// A home skill's path comes resolved inside its root; an outside skill's SKILL.md is read only
// as the regular file it names, never through a final link (one can name any file of the
// user's, or /proc, which never ends).
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = platform::read_regular_file(path, kMaxSkillFileBytes);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Gathers one accepted skill's writes; the pass writes them all at its end.
Status index_synced_skill(Pass& pass, AcceptedSkill skill) {
  const bool external = skill.source.has_value();
  storage::AgentSkillRegistryEntry row{
      pass.agent_id, skill.name,   skill.doc_path, skill.version_hash,
      external,      std::nullopt, pass.now};
  if (!external) {
    if (auto it = pass.previous.find(skill.name);
        it != pass.previous.end() && it->second.version_hash == skill.version_hash) {
      row.verified = it->second.verified;
      row.eval_score = it->second.eval_score;
    }
  }
  pass.agent_write.rows.push_back(row);
  pass.synced.push_back({row, skill.uri});

  storage::DocumentChunks document{
      skill.doc_path, storage::chunk_markdown(skill.doc_path, skill.text, pass.agent_id, "global",
                                              "skill", "global")};
  pass.pending_chunks += document.chunks.size();
  pass.shared_documents.push_back(document);
  pass.agent_write.documents.push_back(std::move(document));

  const std::string skill_node = "skill:" + skill.name;
  const std::string agent_node = "agent:" + pass.agent_id;
  nlohmann::json payload{{"content_sha256", util::sha256_hex(skill.text)},
                         {"description", skill.description},
                         {"verified", row.verified}};
  if (external) {
    payload["source"] = *skill.source;
  } else {
    payload["uri"] = skill.uri;
    payload["eval_score"] = row.eval_score && std::isfinite(*row.eval_score)
                                ? nlohmann::json(*row.eval_score)
                                : nlohmann::json(nullptr);
  }
  pass.agent_write.nodes.push_back({skill_node, "skill", skill.name, pass.agent_id, "global",
                                    payload.dump(), pass.now, std::nullopt, pass.now});
  if (!external && !pass.agent_node_written) {
    pass.agent_write.nodes.push_back({agent_node, "agent", pass.agent_id, pass.agent_id, "global",
                                      "{}", pass.now, std::nullopt, pass.now});
    pass.agent_node_written = true;
  }
  pass.agent_write.edges.push_back({"edge:" + agent_node + "->" + skill_node, agent_node,
                                    skill_node, storage::GraphRelType::TriggersSkill, 1.0, 0.0,
                                    pass.now, std::nullopt, pass.now});
  ++pass.pending_skills;
  return {};
}

// One transaction per database for the whole pass: a failure leaves either database as it was
// before the pass, never a skill half written. The two databases have writers of their own, so
// their transactions run side by side; the pass waits for both and reports the first failure.
Status write_pass(Pass& pass) {
  if (pass.pending_skills == 0) return {};
  auto agent = storage::send_skill_sync(*pass.agent, std::move(pass.agent_write));
  auto shared =
      storage::send_skill_sync(*pass.shared, {{}, std::move(pass.shared_documents), {}, {}});
  auto agent_done = agent.get();
  auto shared_done = shared.get();
  if (!agent_done) return fail(agent_done.error());
  if (!shared_done) return fail(shared_done.error());
  pass.report.skills_synced = pass.pending_skills;
  pass.report.chunks_indexed = pass.pending_chunks;
  return {};
}

Status handle_home_skill(Pass& pass, const fs::path& skills_root, const CatalogSkill& skill,
                         std::unordered_set<std::string>& seen) {
  const std::string& name = skill.name;
  if (!seen.insert(util::ascii_lower(name)).second) return {};
  auto& report = pass.report;
  const auto skip = [&](std::string warning) {
    if (!warning.empty()) report.warnings.push_back(std::move(warning));
    ++report.skills_skipped;
    return Status{};
  };
  if (!core::validate_skill_name(name) || !validate_catalog_skill(skill)) {
    return skip("Skipped invalid skill '" + name + "'");
  }
  auto resolved = core::resolve_contained_path(skills_root, fs::path(name) / "SKILL.md");
  std::error_code ec;
  if (!resolved || !fs::is_regular_file(*resolved, ec)) {
    return skip("Skipped skill '" + name + "': SKILL.md outside root");
  }
  auto text = read_utf8(*resolved);
  if (!text) return skip({});
  if (count_skill_lines(*text) > kMaxSkillLines) {
    return skip("Skipped skill '" + name + "': exceeds 500-line limit");
  }
  std::string hash = version_hash_of(skill, *text);
  return index_synced_skill(
      pass, {name, std::move(hash), std::move(*text), util::to_valid_utf8(resolved->string()),
             skill.description, skill.uri, std::nullopt});
}

Status handle_external_skill(Pass& pass, const ExternalSkillEntry& entry,
                             std::unordered_set<std::string>& seen) {
  std::string slug = external_skill_slug(entry.name);
  if (slug.empty() || !seen.insert(slug).second) return {};
  auto text = read_utf8(fs::path(entry.skill_md_path));
  if (!text) {
    ++pass.report.skills_skipped;
    return {};
  }
  std::string hash = util::sha256_hex(*text);
  std::string uri = "skill://" + slug;
  return index_synced_skill(
      pass, {std::move(slug), std::move(hash), std::move(*text), entry.skill_md_path,
             entry.description, std::move(uri), entry.kind});
}

std::string two_decimals(double v) {
  // printf rounds the exact binary value to nearest, ties to even, as the column wants.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::uint64_t count_skill_lines(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::string external_skill_slug(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size() && chars < 63; ++chars) {
    const auto ch = util::decode_utf8(name, pos);
    const std::size_t len = std::max<std::size_t>(1, ch.len);
    const char32_t c = ch.valid ? ch.cp : 0xFFFD;
    pos += len;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string render_skills_inventory(std::string_view agent_id,
                                    const std::vector<SyncedSkill>& skills) {
  std::string out = "# " + std::string(agent_id) + " Skills Inventory\n\n";
  if (skills.empty()) return out + "_No synced skills yet._\n";
  out += "| Skill | Verified | Eval Score | URI |\n| :--- | :--- | :--- | :--- |\n";
  for (const auto& s : skills) {
    out += "| " + s.row.skill_name + " | " + (s.row.verified ? "true" : "false") + " | " +
           (s.row.eval_score ? two_decimals(*s.row.eval_score) : "-") + " | `" + s.uri + "` |\n";
  }
  return out;
}

Result<std::string> write_skills_inventory(const core::HomeLayout& home, std::string_view agent_id,
                                           const std::vector<SyncedSkill>& skills) {
  auto path = home.agent_skills_inventory_path(agent_id);
  if (!path) return fail(path.error());
  if (path->has_parent_path()) {
    if (auto made = util::create_dirs(path->parent_path()); !made) return fail(made.error());
  }
  if (auto written = util::write_file_atomic(*path, render_skills_inventory(agent_id, skills));
      !written) {
    return fail(written.error());
  }
  return util::to_valid_utf8(path->string());
}

Result<SkillSyncReport> sync_skill_catalog(const core::HomeLayout& home, storage::DbRouter& router,
                                           std::string_view agent_id) {
  if (auto ok = core::validate_agent_id(agent_id); !ok) return fail(ok.error());
  const fs::path skills_root = home.skills_dir();
  if (auto made = util::create_dirs(skills_root); !made) return fail(made.error());
  auto catalog = load_skill_catalog(skills_root);
  if (!catalog) {
    return fail(CoreError::config("Failed to load skill catalog: " + catalog.error().message()));
  }
  const std::vector<CatalogSkill> listed = list_catalog_skills(**catalog);
  catalog->reset();

  auto agent = router.get_agent_store(agent_id);
  if (!agent) return fail(agent.error());
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  auto rows = storage::list_skill_registry(*(*agent)->store);
  if (!rows) return fail(rows.error());

  Pass pass;
  pass.agent_id = std::string(agent_id);
  pass.agent = (*agent)->store;
  pass.shared = (*shared)->store;
  for (auto& row : *rows) pass.previous.emplace(row.skill_name, std::move(row));
  pass.now = util::now_rfc3339();
  pass.report.agent_id = pass.agent_id;
  pass.report.skills_discovered = listed.size();

  std::unordered_set<std::string> seen;
  for (const auto& skill : listed) {
    if (auto s = handle_home_skill(pass, skills_root, skill, seen); !s) return fail(s.error());
  }
  std::vector<ExternalSkillEntry> external;
  if (core::is_default_home(home)) {
    external = discover_gemini_config_skills();
    if (const auto repo = skills_repo_path()) {
      auto more = discover_external_skills(*repo);
      external.insert(external.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
    }
  }
  pass.report.skills_discovered += external.size();
  for (const auto& entry : external) {
    if (auto s = handle_external_skill(pass, entry, seen); !s) return fail(s.error());
  }
  if (auto written = write_pass(pass); !written) return fail(written.error());
  auto inventory = write_skills_inventory(home, agent_id, pass.synced);
  if (!inventory) return fail(inventory.error());
  pass.report.inventory_path = std::move(*inventory);
  return std::move(pass.report);
}

}  // namespace zorv::skills_engine
