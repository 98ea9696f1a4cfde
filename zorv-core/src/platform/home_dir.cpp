#include "platform/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/unicode_space.hpp"

namespace zorv::platform {

std::optional<std::filesystem::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
  // The entry can outgrow the hinted size; retry with a larger buffer on ERANGE.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buf(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::string expand_home_prefix(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode_whitespace(text);
  if (!trimmed.starts_with('~') || (trimmed.size() > 1 && trimmed[1] != '/')) {
    return std::string(text);
  }
  const auto home = user_home_dir();
  if (!home || home->empty()) return std::string(text);
  std::string_view rest = trimmed.substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return (rest.empty() ? *home : *home / std::string(rest)).string();
}

namespace {

std::filesystem::path xdg_folder(const char* variable, const std::filesystem::path& fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
    std::filesystem::path p(value);
    if (p.is_absolute()) return p;
  }
  return fallback;
}

}  // namespace

std::optional<UserBaseFolders> user_base_folders() {
  auto profile = user_home_dir();
  if (!profile) return std::nullopt;
  UserBaseFolders out;
  out.roaming = xdg_folder("XDG_CONFIG_HOME", *profile / ".config");
  out.local = xdg_folder("XDG_DATA_HOME", *profile / ".local" / "share");
  out.profile = std::move(*profile);
  return out;
}

}  // namespace zorv::platform
