#pragma once

// The short policy every retrieval carries: DO and DO NOT lines from the lessons and the
// tool-routing lines the query or the pinned servers call for.

#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "learning/lessons.hpp"
#include "retrieval/retrieval_services.hpp"

namespace zorv::learning {

retrieval::RoutingPolicy compile_routing_policy(const core::HomeLayout& home,
                                                std::string_view query);
retrieval::RoutingPolicy routing_policy_from(const std::vector<LessonRecord>& lessons,
                                             std::string_view query,
                                             const std::vector<std::string>& pinned_servers);

}  // namespace zorv::learning
