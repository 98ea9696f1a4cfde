#include "core/settings_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "util/files.hpp"

namespace zorv::core {

namespace fs = std::filesystem;

namespace {

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// What `file` names when it is a link; nothing when it is not one.
std::optional<fs::path> link_target(const fs::path& file) {
  if (!is_settings_link(file)) return std::nullopt;
  std::error_code ec;
  auto target = fs::read_symlink(file, ec);
  return ec ? fs::path("an unknown place") : target;
}

// True when the log itself goes to standard error (the command line's), so a line there
// would say the same twice.
bool log_is_on_stderr() {
  for (const auto& sink : spdlog::default_logger()->sinks()) {
    if (dynamic_cast<spdlog::sinks::ansicolor_stderr_sink_mt*>(sink.get()) != nullptr ||
        dynamic_cast<spdlog::sinks::stderr_sink_mt*>(sink.get()) != nullptr) {
      return true;
    }
  }
  return false;
}

std::string say(std::string text) {
  // Both: the terminal of a user who started the program, and the log that outlives it.
  if (!log_is_on_stderr()) {
    std::fprintf(stderr, "zorv: %s\n", text.c_str());
    std::fflush(stderr);
  }
  spdlog::warn("{}", text);
  return text;
}

// Why the file at `file` does not read under `check`; nothing when it reads.
std::optional<std::string> unreadable_reason(const fs::path& file, const SettingsTextCheck& check) {
  auto text = util::read_file(file);
  if (!text) return text.error().message();
  return check(*text);
}

}  // namespace

Result<fs::path> keep_unreadable_settings_file(const fs::path& file) {
  const std::string base =
      file.filename().string() + std::string(kKeptSettingsMarker) + utc_stamp();
  fs::path target = file.parent_path() / base;
  for (int n = 2; util::path_exists_no_follow(target); ++n) {
    target = file.parent_path() / fmt::format("{}-{}", base, n);
  }
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) return fail(CoreError::io(ec, file));
  return target;
}

std::string set_aside_unreadable_settings_file(const fs::path& file, std::string_view reason,
                                               std::string_view used_instead) {
  if (const auto target = link_target(file)) {
    return say(
        fmt::format("{} could not be read ({}); it is a link to {}, left as it is; using {} "
                    "instead",
                    file.string(), reason, target->string(), used_instead));
  }
  auto kept = keep_unreadable_settings_file(file);
  const std::string text =
      kept ? fmt::format("{} could not be read ({}); it was kept as {}; using {} instead",
                         file.string(), reason, kept->string(), used_instead)
           : fmt::format(
                 "{} could not be read ({}) and could not be kept aside ({}); using {} "
                 "instead",
                 file.string(), reason, kept.error().message(), used_instead);
  return say(text);
}

std::string say_unreadable_settings_file(std::string_view problem, std::string_view used_instead) {
  return say(fmt::format("{}; the file is left as it is; using {} instead", problem, used_instead));
}

std::string settings_text_problem(const CoreError& error) {
  if (error.kind() != CoreError::Kind::Json) return error.message();
  std::string_view text = error.text();
  // The parser's "[json.exception.parse_error.101] " names its exception class, not the fault.
  if (text.starts_with("[json.exception.")) {
    if (const auto close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
}

void keep_settings_file_if_unreadable(const fs::path& file,
                                      const Result<std::optional<std::string>>& stored,
                                      const SettingsTextCheck& check,
                                      std::string_view stored_instead,
                                      std::string_view defaults_instead) {
  // A dangling link is a file that cannot be read, not a missing one.
  if (!util::path_exists_no_follow(file)) return;
  auto reason = unreadable_reason(file, check);
  if (!reason) return;
  (void)set_aside_unreadable_settings_file(
      file, *reason, settings_stand_in(stored, check, stored_instead, defaults_instead));
}

Status write_settings_file(const fs::path& file, std::string_view text,
                           const SettingsTextCheck& check, std::string_view kept_elsewhere,
                           std::optional<unsigned> mode) {
  if (const auto target = link_target(file)) {
    if (auto now = util::read_file(file); now && *now == text) return {};
    (void)say(
        fmt::format("{} is a link to {}: the program neither replaces it nor writes through "
                    "it, so it was left as it is; {}",
                    file.string(), target->string(), kept_elsewhere));
    return {};
  }
  if (util::path_exists_no_follow(file)) {
    std::error_code ec;
    // A folder or a device in the file's place is nobody's settings text: left, and refused.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
      return fail(CoreError::io(
          fmt::format("{} is not a regular file; nothing was written there", file.string())));
    }
    if (auto reason = unreadable_reason(file, check)) {
      // Never written over: kept aside, as a start would have done.
      auto kept = keep_unreadable_settings_file(file);
      if (!kept) return fail(kept.error());
      (void)say(
          fmt::format("{} could not be read ({}); it was kept as {} before a new one was "
                      "written",
                      file.string(), *reason, kept->string()));
    }
  }
  return util::write_file_atomic(file, text, mode);
}

std::string_view settings_stand_in(const Result<std::optional<std::string>>& stored,
                                   const SettingsTextCheck& check, std::string_view stored_instead,
                                   std::string_view defaults_instead) {
  const bool usable = stored && *stored && !check(**stored);
  return usable ? stored_instead : defaults_instead;
}

bool is_settings_link(const fs::path& file) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(file, ec)) && !ec;
}

std::vector<fs::path> kept_settings_files(const HomeLayout& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(home.root(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(kKeptSettingsMarker) != std::string::npos && !name.starts_with('.')) {
      out.push_back(it->path());
    }
  }
  std::ranges::sort(out);
  return out;
}

std::string kept_settings_original_name(const fs::path& kept) {
  const std::string name = kept.filename().string();
  return name.substr(0, name.rfind(kKeptSettingsMarker));
}

}  // namespace zorv::core
