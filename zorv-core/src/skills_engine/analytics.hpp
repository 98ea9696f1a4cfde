#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::skills_engine {

// Counts one recommendation of a skill (and `accepted` acceptances) in `shared.db`'s usage
// table, on a short-lived connection of its own. Nothing is counted before the shared database
// exists.
Status record_skill_usage(const core::HomeLayout& home, std::string_view skill_name,
                          std::int64_t accepted);

struct SkillUsageEntry {
  std::string skill_name;
  std::string path;
  std::int64_t trigger_count = 0;
  std::int64_t accepted_count = 0;
  std::optional<std::string> last_used_at;
  bool stale = false;
  std::int64_t age_days = 0;
};

struct SkillAnalyticsReport {
  std::uint64_t total_skills = 0;
  std::uint64_t stale_count = 0;
  std::vector<SkillUsageEntry> skills;
};
std::string skill_analytics_report_to_json(const SkillAnalyticsReport& report);

// Every skill folder of the home (and, on the default home, of the Gemini configuration and
// the linked repository) with its usage; unused skills older than `days` (at least 7) are
// stale. Never fails: what cannot be read degrades only its own entry.
SkillAnalyticsReport skill_analytics_report(const core::HomeLayout& home, std::int64_t days);

// Moves `{home}/skills/<name>` to `{home}/skills_archive/<name>`; false when there is no such
// skill folder. A name that resolves to either folder itself is refused. An earlier archived
// copy is moved aside first and put back when the move fails.
Result<bool> archive_unused_skill(const core::HomeLayout& home, std::string_view skill_name);

}  // namespace zorv::skills_engine

namespace zorv::record_kit {

ZORV_RECORD(skills_engine::SkillUsageEntry, "SkillUsageEntry",
            required("skill_name", &R::skill_name), required("path", &R::path),
            required("trigger_count", &R::trigger_count),
            required("accepted_count", &R::accepted_count),
            nullable("last_used_at", &R::last_used_at), required("stale", &R::stale),
            required("age_days", &R::age_days));

ZORV_RECORD(skills_engine::SkillAnalyticsReport, "SkillAnalyticsReport",
            required("total_skills", &R::total_skills), required("stale_count", &R::stale_count),
            required("skills", &R::skills));

}  // namespace zorv::record_kit
