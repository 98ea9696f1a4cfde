#pragma once

#include <string_view>

#include "error/core_error.hpp"

namespace zorv::core {

// Agent ids and skill names: [a-z0-9][a-z0-9_-]{0,63}, counted in bytes.
Status validate_agent_id(std::string_view id);
Status validate_skill_name(std::string_view name);

}  // namespace zorv::core
