#include "skills_engine/retrieval_skills.hpp"

#include "core/default_home.hpp"
#include "skills_engine/analytics.hpp"
#include "skills_engine/external_bridge.hpp"

namespace zorv::skills_engine {

namespace {

class EngineSkills final : public retrieval::SkillsService {
 public:
  bool is_default_home(const core::HomeLayout& home) override {
    return zorv::core::is_default_home(home);
  }
  std::vector<retrieval::ExternalSkillEntry> discover_gemini_config_skills() override {
    return skills_engine::discover_gemini_config_skills();
  }
  std::optional<std::filesystem::path> skills_repo_path() override {
    return skills_engine::skills_repo_path();
  }
  std::vector<retrieval::ExternalSkillEntry> discover_external_skills(
      const std::filesystem::path& repo) override {
    return skills_engine::discover_external_skills(repo);
  }
  void record_skill_usage(const core::HomeLayout& home, std::string_view skill_name,
                          std::int64_t accepted) override {
    // Usage counts are a hint: a failed write must not fail the retrieval that made it.
    (void)skills_engine::record_skill_usage(home, skill_name, accepted);
  }
};

}  // namespace

std::shared_ptr<retrieval::SkillsService> make_retrieval_skills_service() {
  return std::make_shared<EngineSkills>();
}

}  // namespace zorv::skills_engine
