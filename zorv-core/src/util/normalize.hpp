#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::util {

// `text` in Unicode normal form NFKC or NFD; nothing when ICU cannot provide the form.
// Ill-formed UTF-8 is read as U+FFFD, so a caller that must reject it checks first.
std::optional<std::string> to_nfkc(std::string_view text);
std::optional<std::string> to_nfd(std::string_view text);

}  // namespace zorv::util
