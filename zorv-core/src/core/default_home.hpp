#pragma once

#include <filesystem>

#include "core/home_layout.hpp"

namespace zorv::core {

// True when the home root is `<user home>/.zorv`, however it was chosen (default, ZORV_HOME or
// an explicit path). Both paths are compared after lexical normalisation with trailing
// separators dropped; an unknown user home gives false. Outside skills (the Gemini
// configuration and the linked repository) are consulted only on the default home.
bool is_default_home(const HomeLayout& home);
bool is_default_home_root(const std::filesystem::path& root);

}  // namespace zorv::core
