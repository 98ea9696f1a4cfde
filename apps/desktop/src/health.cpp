/*
 * Builds a health report from the storage, HTTPS server and manifest pin ports, plus the agents
 * file on disk. run_health_check gathers the facts, lets check_manifests compare each agent's
 * registered servers with the pins, then derives the notes and the overall verdict. A port or file
 * that cannot be read ends the check with its error rather than with an unhealthy report. The
 * RecordInfo specialisation lists the fields that to_json writes.
 */
#include "health.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/memory_text.hpp"
#include "record_kit/record.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zorv::record_kit {

// Ties each key to its struct member, so a member added to HealthCheckReport needs an entry here
// to be written out.
template <>
struct RecordInfo<desktop::HealthCheckReport> {
  static constexpr std::string_view name = "HealthCheckReport";
  static constexpr std::string_view type_id = "zorv_desktop::HealthCheckReport";
  static const auto& fields() {
    using R = desktop::HealthCheckReport;
    static const auto f =
        std::tuple{required("healthy", &R::healthy),
                   required("sqlite_version", &R::sqlite_version),
                   required("vec_version", &R::vec_version),
                   required("journal_mode", &R::journal_mode),
                   u64_field(required("agents_md_tokens", &R::agents_md_tokens)),
                   required("https_live", &R::https_live),
                   required("mcp_url", &R::mcp_url),
                   u64_field(required("unpinned_manifests", &R::unpinned_manifests)),
                   required("notes", &R::notes)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::desktop {

namespace {

namespace fs = std::filesystem;

// The error code is tested as well because a path whose status cannot be read may be reported as
// unknown, which fs::exists counts as existing. Such a path counts as absent here.
bool has_metadata(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

// The two values can differ: a server without a pinned hash raises not_ok but leaves pins_in_order
// true, so it appears in the notes without making the report unhealthy.
struct ManifestVerdict {
  std::uint64_t not_ok = 0;
  bool pins_in_order = true;
};

Result<ManifestVerdict> check_manifests(const core::HomeLayout& home, const Subsystems& s) {
  ManifestVerdict verdict;
  // Without a pins file there is nothing to compare, so the result is one problem and the agents
  // are not read.
  if (!has_metadata(home.manifest_pins_path())) {
    verdict.not_ok = 1;
    verdict.pins_in_order = false;
    return verdict;
  }
  auto pins = s.manifests.load(home);
  if (!pins) return std::unexpected(pins.error());
  // The docs server's package pin is missing or wrong.
  const auto docs = pins->find(mcp_servers::kDocsServerName);
  if (docs == pins->end() || docs->second.package_pin != mcp_servers::kDocsServerPackagePin) {
    ++verdict.not_ok;
    verdict.pins_in_order = false;
  }
  auto agents = s.storage.list_agent_ids();
  if (!agents) return std::unexpected(agents.error());
  // Counts rows, not servers: a server that drifted for two agents adds 2, and a wrong docs pin
  // adds 1 more, giving 3.
  for (const std::string& agent : *agents) {
    auto rows = s.storage.list_mcp_registry(agent);
    if (!rows) return std::unexpected(rows.error());
    if (!*rows) continue;  // no database file for this agent
    for (const storage::AgentMcpRegistryEntry& row : **rows) {
      const auto pin = pins->find(row.server_name);
      // The end test must come first, since `pin` may be dereferenced only when the server was
      // found.
      if (pin == pins->end() || !pin->second.expected_manifest_sha256) {
        ++verdict.not_ok;  // unpinned
      } else if (*pin->second.expected_manifest_sha256 != row.manifest_sha256) {
        // Compared as pinned: a pin with blanks around it is not the manifest's hash.
        ++verdict.not_ok;  // the manifest drifted from its pin
        verdict.pins_in_order = false;
      }
    }
  }
  return verdict;
}

}  // namespace

json::Value to_json(const HealthCheckReport& r) {
  return record_kit::write_record_ordered(r);
}

Result<HealthCheckReport> run_health_check(const core::HomeLayout& home, const Subsystems& s) {
  HealthCheckReport r;
  auto db = s.storage.db_health();
  if (!db) return std::unexpected(db.error());
  r.sqlite_version = db->sqlite_version;
  r.vec_version = db->vec_version;
  r.journal_mode = db->journal_mode;

  // A missing agents file is no error: the token count stays 0, which passes as concise below.
  if (has_metadata(home.agents_md_path())) {
    auto text = util::read_file(home.agents_md_path());
    if (!text) return std::unexpected(text.error());
    r.agents_md_tokens = core::estimate_tokens(*text);
  }

  const HttpsServerStatus https = s.https.status();
  r.https_live = https.https_live;
  r.mcp_url = https.mcp_url;

  auto manifests = check_manifests(home, s);
  if (!manifests) return std::unexpected(manifests.error());
  r.unpinned_manifests = manifests->not_ok;

  // Lower-cased first, so "WAL" and "wal" both match. The journal mode only adds a note and has no
  // part in the verdict.
  if (util::ascii_lower(r.journal_mode) == "wal") r.notes.emplace_back("Database WAL mode active");
  // The limit itself is excluded: 349 tokens are concise, 350 are not.
  const bool concise = r.agents_md_tokens < kConciseRouterTokenLimit;
  if (concise)
    r.notes.push_back(fmt::format("Memory router concise ({} tokens)", r.agents_md_tokens));
  if (r.https_live)
    r.notes.push_back(fmt::format("Encrypted local connection live at {}", r.mcp_url));
  // Every pin out of order is counted too.
  if (r.unpinned_manifests > 0) {
    r.notes.push_back(
        fmt::format("{} external tool manifest(s) need attention", r.unpinned_manifests));
  }
  // Uses pins_in_order rather than the count: with one unpinned server and nothing else wrong,
  // unpinned_manifests is 1 and healthy is still true.
  r.healthy = manifests->pins_in_order && concise && r.https_live;
  return r;
}

}  // namespace zorv::desktop
