#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::storage {
class DbRouter;
}

namespace zorv::skills_engine {

struct SkillSynthesisRequest {
  std::string name;
  std::string description;
  std::vector<std::filesystem::path> trace_paths;
  std::vector<std::string> steps;
  std::string agent_id;
  std::optional<std::string> git_branch;
  std::optional<std::filesystem::path> project_root;
};

struct SynthesizedSkill {
  std::string skill_name;
  std::string skill_md_path;
  std::string eval_cases_path;
  std::string snapshot_path;
  std::uint64_t line_count = 0;
  std::uint64_t step_count = 0;
};

struct SkillEvalCase {
  std::string id;
  std::string prompt;
  bool should_trigger = false;
  std::vector<std::string> expected_terms;
  std::vector<std::string> forbidden_terms;
};

struct SkillEvalSuite {
  std::vector<SkillEvalCase> cases;
};

inline constexpr std::size_t kMaxWrittenSteps = 420;

// At most six words (letters, digits, "_" and "-"), A-Z lowered, 4 bytes or longer, no stop
// word, each once, in order of first appearance.
std::vector<std::string> extract_skill_keywords(std::string_view text);

SkillEvalSuite build_skill_eval_suite(std::string_view name, std::string_view description,
                                      const std::vector<std::string>& skill_keywords,
                                      const std::vector<std::string>& procedure_keywords);
std::string skill_eval_suite_to_json(const SkillEvalSuite& suite);
// Writes `<skill folder>/evals/cases.json` and returns its path.
Result<std::filesystem::path> write_skill_eval_suite(const std::filesystem::path& skill_folder,
                                                     const SkillEvalSuite& suite);

// Writes `{home}/skills/{name}/SKILL.md`, its first snapshot and its evaluation cases, syncs the
// catalog for the agent (not for an isolated project) and records a telemetry event.
Result<SynthesizedSkill> synthesize_skill(const core::HomeLayout& home, storage::DbRouter& router,
                                          SkillSynthesisRequest request);

}  // namespace zorv::skills_engine

namespace zorv::record_kit {

ZORV_RECORD(skills_engine::SkillEvalCase, "SkillEvalCase", required("id", &R::id),
            required("prompt", &R::prompt), required("should_trigger", &R::should_trigger),
            required("expected_terms", &R::expected_terms),
            required("forbidden_terms", &R::forbidden_terms));

ZORV_RECORD(skills_engine::SkillEvalSuite, "SkillEvalSuite", required("cases", &R::cases));

}  // namespace zorv::record_kit
