#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::models {

// The public model hub, used when no mirror is configured.
inline constexpr std::string_view kDefaultHfHubUrl = "https://huggingface.co";

// The hub address to use: the default hub for absent or blank text; otherwise the trimmed text,
// which must be an absolute https URL, without its trailing "/" characters. A bad address is
// CoreError::config.
Result<std::string> normalize_hf_mirror_url(const std::optional<std::string_view>& raw);

}  // namespace zorv::models
