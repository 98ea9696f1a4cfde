#include "core/settings_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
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
  auto kept = keep_unreadable_settings_file(file);
  const std::string text =
      kept ? fmt::format("{} could not be read ({}); it was kept as {}; using {} instead",
                         file.string(), reason, kept->string(), used_instead)
           : fmt::format(
                 "{} could not be read ({}) and could not be kept aside ({}); using {} "
                 "instead",
                 file.string(), reason, kept.error().message(), used_instead);
  // Both: the terminal of a user who started the program, and the log that outlives it.
  std::fprintf(stderr, "zorv: %s\n", text.c_str());
  std::fflush(stderr);
  spdlog::warn("{}", text);
  return text;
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
  std::error_code ec;
  if (!fs::exists(fs::status(file, ec)) || ec) return;
  auto text = util::read_file(file);
  std::string reason;
  if (!text) {
    reason = text.error().message();
  } else if (auto refused = check(*text)) {
    reason = std::move(*refused);
  } else {
    return;
  }
  (void)set_aside_unreadable_settings_file(
      file, reason, settings_stand_in(stored, check, stored_instead, defaults_instead));
}

std::string_view settings_stand_in(const Result<std::optional<std::string>>& stored,
                                   const SettingsTextCheck& check, std::string_view stored_instead,
                                   std::string_view defaults_instead) {
  const bool usable = stored && *stored && !check(**stored);
  return usable ? stored_instead : defaults_instead;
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
