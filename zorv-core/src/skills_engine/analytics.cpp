/*
 * Reports how much each installed skill is used and moves unwanted ones into an archive folder.
 * The report loads the usage rows first, then walks the skill folders, joining the two by
 * lowercase name, and finally sorts and counts the entries. A name met twice is listed once, so
 * the order of the folders decides which copy appears. Archiving works on the folders alone and
 * changes no usage data.
 */
#include "skills_engine/analytics.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/contained_path.hpp"
#include "core/default_home.hpp"
#include "skills_engine/external_bridge.hpp"
#include "storage/shared_db.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::skills_engine {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86'400;

// An unreadable time, or one before 1970, counts as now, which gives the skill age 0 instead of
// making it look old.
std::int64_t file_time(const fs::path& p, std::int64_t now) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return now;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::file_clock::to_sys(t).time_since_epoch())
                        .count();
  return secs < 0 ? now : secs;
}

// Gathers entries from several sources into one report. `usage` must be filled before the first
// `add`, which looks up each skill there once and never returns to it.
struct ReportBuilder {
  // In days, while `now` is in seconds.
  std::int64_t threshold;
  std::int64_t now;
  std::unordered_map<std::string, storage::SkillUsageRow> usage;
  std::unordered_set<std::string> listed;
  SkillAnalyticsReport report;

  void add(std::string name, const fs::path& skill_md, std::string path) {
    const std::string key = util::ascii_lower(name);
    // The first source to bring a name wins, and case makes no difference.
    if (!listed.insert(key).second) return;
    SkillUsageEntry e;
    e.skill_name = std::move(name);
    e.path = std::move(path);
    std::int64_t reference = file_time(skill_md, now);
    if (auto it = usage.find(key); it != usage.end()) {
      e.trigger_count = it->second.trigger_count;
      e.accepted_count = it->second.accepted_count;
      e.last_used_at = it->second.last_used_at;
      if (e.last_used_at) {
        if (auto t = util::parse_rfc3339(*e.last_used_at)) {
          // The last use replaces the file time. A date that cannot be parsed leaves the file time
          // in place.
          reference =
              std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
        }
      }
    }
    // A time in the future gives 0, and part days are cut off: 10 days and 23 hours count as 10.
    e.age_days = now - reference <= 0 ? 0 : (now - reference) / kDay;
    // One recorded trigger is enough to keep a skill from being stale, however long ago it was.
    // With a threshold of 30, an untriggered skill turns stale at day 30.
    e.stale = e.trigger_count == 0 && e.age_days >= threshold &&
              util::ascii_lower(e.skill_name) != "zorv";
    report.skills.push_back(std::move(e));
  }

  void scan_root(const fs::path& root) {
    std::error_code ec;
    // A missing or unreadable folder adds nothing and is no error, as not every source has to
    // exist.
    if (!fs::is_directory(root, ec)) return;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // The checks on an entry use their own error code, so a bad entry is skipped without
      // disturbing the one that steers the loop.
      std::error_code e;
      const fs::path skill_md = it->path() / "SKILL.md";
      if (!fs::is_directory(it->path(), e) || !fs::is_regular_file(skill_md, e)) continue;
      std::string name = it->path().filename().string();
      if (!util::is_valid_utf8(name)) name = "skill";
      add(std::move(name), skill_md, util::to_valid_utf8(skill_md.string()));
    }
  }
};

}  // namespace

Status record_skill_usage(const core::HomeLayout& home, std::string_view skill_name,
                          std::int64_t accepted) {
  return storage::record_skill_usage(home.shared_db_path(), skill_name, accepted);
}

std::string skill_analytics_report_to_json(const SkillAnalyticsReport& report) {
  // The -1 gives compact output on one line; the replace handler substitutes invalid UTF-8, which
  // would otherwise make `dump` throw.
  return record_kit::write_record_ordered(report).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SkillAnalyticsReport skill_analytics_report(const core::HomeLayout& home, std::int64_t days) {
  // The threshold is at least 7 days, so 3, 0 or a negative number all become 7.
  ReportBuilder b{
      days >= 8 ? days : 7, static_cast<std::int64_t>(util::unix_seconds_now()), {}, {}, {}};
  // If the rows cannot be read, the report is still built, with zero counts and ages taken from
  // the files.
  if (auto rows = storage::read_skill_usage_stats(home.shared_db_path())) {
    for (auto& row : *rows) {
      std::string key = util::ascii_lower(row.skill_name);
      b.usage.insert_or_assign(std::move(key), std::move(row));
    }
  }
  // Scanned first, so a skill in this home takes precedence over one of the same name elsewhere.
  b.scan_root(home.skills_dir());
  const bool default_home = core::is_default_home(home);
  // The sources outside the home are read only for the default home, so a report on another home
  // lists just its own skills.
  if (default_home) {
    if (const auto config = gemini_config_dir()) b.scan_root(*config / "skills");
    if (const auto repo = skills_repo_path()) {
      for (const auto& e : discover_external_skills(*repo)) {
        b.add(e.name, fs::path(e.skill_md_path), e.skill_md_path);
      }
    }
  }
  auto& list = b.report.skills;
  // Stale skills come first, then the most triggered, then by name.
  std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
    if (x.stale != y.stale) return x.stale;
    if (x.trigger_count != y.trigger_count) return x.trigger_count > y.trigger_count;
    return x.skill_name < y.skill_name;
  });
  b.report.total_skills = list.size();
  b.report.stale_count = static_cast<std::uint64_t>(
      std::count_if(list.begin(), list.end(), [](const auto& e) { return e.stale; }));
  // A member of a local object is not moved implicitly, so without `std::move` the report would be
  // copied.
  return std::move(b.report);
}

// Returns false when there is no such skill folder, true once it is archived, and an error when a
// path or file operation fails. An earlier archived copy of the same name is replaced.
Result<bool> archive_unused_skill(const core::HomeLayout& home, std::string_view skill_name) {
  const fs::path skills = home.skills_dir();
  auto source = core::resolve_contained_path(skills, fs::path(std::string(skill_name)));
  if (!source) return fail(source.error());
  std::error_code ec;
  // An empty name or "." names the skills folder itself, which is never a skill.
  const auto canonical_skills = fs::weakly_canonical(skills, ec);
  if (!fs::is_directory(*source, ec) || *source == canonical_skills) return false;
  const fs::path archive_root = home.root() / "skills_archive";
  if (auto made = util::create_dirs(archive_root); !made) return fail(made.error());
  auto target = core::resolve_contained_path(archive_root, fs::path(std::string(skill_name)));
  if (!target) return fail(target.error());
  // The archive folder itself must never be the target, or the steps below would move it aside.
  if (*target == fs::weakly_canonical(archive_root, ec)) return false;
  // The older archived copy is moved aside, not deleted, until the new one is in place.
  std::optional<fs::path> aside;
  if (util::path_exists_no_follow(*target)) {
    aside = target->string() + ".replaced-" + std::to_string(util::unix_millis_now());
    fs::rename(*target, *aside, ec);
    if (ec) return fail(CoreError::io(ec, *target));
  }
  fs::rename(*source, *target, ec);
  if (ec) {
    std::error_code restore;
    // Puts the older copy back. A separate error code keeps the cause of the failed move for the
    // caller.
    if (aside) fs::rename(*aside, *target, restore);
    return fail(CoreError::io(ec, *source));
  }
  if (aside) {
    fs::remove_all(*aside, ec);
    // By now the skill has already been moved, so this error means only that the old copy could
    // not be fully removed.
    if (ec) return fail(CoreError::io(ec, *aside));
  }
  return true;
}

}  // namespace zorv::skills_engine
