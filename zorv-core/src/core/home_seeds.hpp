#pragma once

#include <string_view>

namespace zorv::core {

// Whether `text` is what `init_home_layout` seeds the file at `rel_path` (relative to the home,
// "/" between segments) with: such a file holds nothing of the machine's own.
bool is_home_seed_text(std::string_view rel_path, std::string_view text);

}  // namespace zorv::core
