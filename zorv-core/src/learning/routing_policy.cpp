/*
 * Turns stored lessons into the short policy that goes with a query. The store-facing entry point
 * gathers the pinned server names and the lesson snapshot, then hands them to a builder that works
 * only on its arguments. The builder ranks lessons by keyword match, sorts their prevention rules
 * into DO and DO NOT lines, and takes the tool routing lines from the default policy.
 */
#include "learning/routing_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "mcp_servers/manifest_pins.hpp"
#include "redact/sanitize.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::learning {

retrieval::RoutingPolicy routing_policy_from(const std::vector<LessonRecord>& lessons,
                                             std::string_view query,
                                             const std::vector<std::string>& pinned_servers) {
  const auto lowered = util::ascii_lower(query);
  std::vector<std::pair<bool, const LessonRecord*>> order;
  order.reserve(lessons.size());
  for (const auto& l : lessons) {
    const bool matches = std::ranges::any_of(l.keywords, [&](const std::string& k) {
      // An empty keyword is skipped because find("") succeeds on any text and would mark the
      // lesson as a match for every query.
      return !k.empty() && lowered.find(util::ascii_lower(k)) != std::string::npos;
    });
    order.emplace_back(matches, &l);
  }
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    if (a.second->severity != b.second->severity) return a.second->severity > b.second->severity;
    return a.second->seen_count > b.second->seen_count;
  });

  // The default lines and the routing table come from the fresh-home policy.
  retrieval::RoutingPolicy fresh = retrieval::default_routing_policy(query, pinned_servers);
  retrieval::RoutingPolicy p;
  std::unordered_set<std::string> seen;
  // The limit of 6 counts lessons looked at, not lines kept: if one of the first six has a blank
  // rule and another repeats an earlier one, four lines come out and the seventh lesson is not
  // tried.
  for (std::size_t i = 0; i < order.size() && i < 6; ++i) {
    const auto rule = redact::sanitize_untrusted_text(
        util::trim_unicode_whitespace(order[i].second->prevention_rule));
    if (rule.empty()) continue;
    const auto key = util::ascii_lower(rule);
    if (!seen.insert(key).second) continue;
    if (util::contains_any(key, {"never ", "do not ", "avoid "})) {
      p.do_not_rules.push_back(fmt::format("DO NOT: {}", rule));
    } else {
      p.do_rules.push_back(fmt::format("DO: {}", rule));
    }
  }
  if (p.do_not_rules.empty()) p.do_not_rules.emplace_back(retrieval::kDefaultDoNotRule);
  if (p.do_rules.empty()) p.do_rules.emplace_back(retrieval::kDefaultDoRule);
  p.tool_routing_rules = std::move(fresh.tool_routing_rules);
  return p;
}

retrieval::RoutingPolicy compile_routing_policy(const core::HomeLayout& home,
                                                std::string_view query) {
  std::vector<std::string> pinned;
  auto pins = mcp_servers::load_manifest_pins(home);
  const auto file = pins ? std::move(*pins) : mcp_servers::default_manifest_pins();
  for (const auto& [name, _] : file.pins) pinned.push_back(name);
  // The snapshot pointer is a temporary that lives until this statement ends, which is enough
  // because the returned policy holds its own strings.
  return routing_policy_from(*lessons_snapshot(home), query, pinned);
}

}  // namespace zorv::learning
