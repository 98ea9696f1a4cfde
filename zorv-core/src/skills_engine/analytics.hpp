#pragma once

#include <cstdint>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::skills {

// Counts one recommendation of a skill (and `accepted` acceptances) in `shared.db`'s usage
// table, on a short-lived connection of its own. Nothing is counted before the shared database
// exists.
Status record_skill_usage(const HomeLayout& home, std::string_view skill_name,
                          std::int64_t accepted);

}  // namespace zorv::skills
