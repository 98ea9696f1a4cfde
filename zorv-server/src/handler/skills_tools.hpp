#pragma once

#include <optional>
#include <string>
#include <vector>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// The listing objects that match `filter` (already trimmed and lower-cased), in order: by
// `name`, else `description`, each with A-Z lowered; no filter keeps every object.
std::vector<Json> filter_skill_listing(std::vector<Json> listing,
                                       const std::optional<std::string>& filter);

}  // namespace zorv::handler
