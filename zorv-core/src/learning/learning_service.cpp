/*
 * Puts the learning functions behind the `retrieval::LearningService` interface, so that callers
 * hold one object and need not name those functions. The factory at the end returns an
 * implementation hidden in the unnamed namespace. It keeps no state: calls that read stored data
 * are handed the home they work on and pass it down.
 */
#include "learning/learning_service.hpp"

#include <fmt/format.h>

#include "learning/lessons.hpp"
#include "learning/routing_policy.hpp"
#include "learning/surfacing.hpp"

namespace zorv::learning {

namespace {

class StoredLearning final : public retrieval::LearningService {
 public:
  std::vector<std::string> lessons_to_avoid(const core::HomeLayout& home, std::string_view query,
                                            std::size_t limit,
                                            std::uint64_t token_budget) override {
    std::vector<std::string> out;
    for (const auto& l : learning::relevant_lessons_for_query(home, query, limit, token_budget)) {
      out.push_back(
          fmt::format("[{}] {} -> {}", archetype_name(l.archetype), l.title, l.prevention_rule));
    }
    return out;
  }
  std::vector<retrieval::ImprovementSuggestion> relevant_suggestions_for_query(
      const core::HomeLayout& home, const std::optional<std::filesystem::path>& project_root,
      std::string_view query, std::size_t limit, bool record) override {
    // The `learning::` qualifier is needed: without it the name finds this member, which would
    // then call itself without end.
    return learning::relevant_suggestions_for_query(home, project_root, query, limit, record);
  }
  std::string render_suggestion_footer(
      const std::vector<retrieval::ImprovementSuggestion>& suggestions) override {
    return learning::render_suggestion_footer(suggestions);
  }
  retrieval::RoutingPolicy compile_routing_policy(const core::HomeLayout& home,
                                                  std::string_view query) override {
    return learning::compile_routing_policy(home, query);
  }
};

}  // namespace

std::shared_ptr<retrieval::LearningService> make_learning_service() {
  return std::make_shared<StoredLearning>();
}

}  // namespace zorv::learning
