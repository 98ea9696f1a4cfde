#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace zorv::desktop {

// A parsed ZORV_LOG value: an optional bare level and target=level items.
struct LogFilter {
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  // The level that applies to `target`: its own item, else the bare level.
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// Comma-separated items, each "level" or "target=level"; nullopt when any item does not parse.
std::optional<LogFilter> parse_log_filter(std::string_view directives);
// The filter for a ZORV_LOG value (null when unset): "info" when unset or not parsable.
LogFilter log_filter_from(const char* zorv_log);
// Colours only for a terminal, and not even there when NO_COLOR holds a non-empty value: a log
// file or a pipe gets plain lines that a filter can read.
bool colours_enabled(const char* no_color, bool to_terminal);

inline constexpr std::string_view kLogTarget = "zorv_desktop";

// Installs the global logger (levelled lines on standard output) unless one is already set.
void init_logging();

}  // namespace zorv::desktop
