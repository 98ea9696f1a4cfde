#include "skills_engine/analytics.hpp"

#include "storage/shared_db.hpp"

namespace zorv::skills {

Status record_skill_usage(const HomeLayout& home, std::string_view skill_name,
                          std::int64_t accepted) {
  return storage::record_skill_usage(home.shared_db_path(), skill_name, accepted);
}

}  // namespace zorv::skills
