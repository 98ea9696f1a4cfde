#pragma once

#include <string_view>

#include "util/unicode_space.hpp"

namespace zorv::handler {

using util::trim_unicode_whitespace;

}  // namespace zorv::handler
