/*
 * Turns the ZORV_LOG text into a level filter and installs one spdlog logger on standard output
 * with it. init_logging() reads the environment, and log_filter_from() falls back to the default
 * filter when parse_log_filter() rejects the text. The logger takes just the level found for
 * kLogTarget; items for other targets are parsed and checked, but do not change it.
 */
#include "logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/details/os.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "util/text.hpp"

namespace zorv::desktop {

namespace {

// The blanks around a log directive and its parts.
constexpr std::string_view kDirectiveBlank = " \t";

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool initialised = false;

}  // namespace

// The first matching item wins: "a=info,a=debug" gives info for `a`. For bare levels the last one
// wins, since each overwrites `level` during parsing.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  for (const auto& [name, lvl] : targets) {
    if (name == target) return lvl;
  }
  return level;
}

std::optional<LogFilter> parse_log_filter(std::string_view directives) {
  LogFilter filter;
  bool any = false;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = util::trim_chars(directives.substr(0, comma), kDirectiveBlank);
    // Without a comma the item above took all the rest, so the view is emptied to end the loop.
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    // Blank items are skipped, so "info,," parses as "info"; a text of nothing but commas and
    // blanks leaves `any` false and yields nullopt.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(item);
      if (!lvl) return std::nullopt;
      filter.level = *lvl;
    } else {
      const auto target = util::trim_chars(item.substr(0, eq), kDirectiveBlank);
      auto lvl = parse_level(util::trim_chars(item.substr(eq + 1), kDirectiveBlank));
      // One bad item rejects the whole text, valid items included. "a=b=info" fails as well: the
      // split is at the first '=', which leaves "b=info" as the level.
      if (!lvl || !valid_target(target)) return std::nullopt;
      filter.targets.emplace_back(std::string(target), *lvl);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter log_filter_from(const char* zorv_log) {
  if (zorv_log == nullptr) return {};
  return parse_log_filter(zorv_log).value_or(LogFilter{});
}

bool colours_enabled(const char* no_color, bool to_terminal) {
  return to_terminal && (no_color == nullptr || *no_color == '\0');
}

void init_logging() {
  if (initialised) return;
  initialised = true;
  const LogFilter filter = log_filter_from(std::getenv("ZORV_LOG"));
  const auto mode =
      colours_enabled(std::getenv("NO_COLOR"), spdlog::details::os::in_terminal(stdout))
          ? spdlog::color_mode::always
          : spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>(std::string(kLogTarget), sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(filter.level_for(kLogTarget));
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace zorv::desktop
