#include "core/default_home.hpp"

#include "platform/home_dir.hpp"

namespace zorv::core {

namespace {

std::filesystem::path normal_without_trailing_separator(const std::filesystem::path& p) {
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

}  // namespace

bool is_default_home_root(const std::filesystem::path& root) {
  // The default root names ".zorv" last, and tidying a path only drops "." and ".." parts and
  // repeated separators: a root that never spells the name cannot be it. Retrieval asks on
  // every call, and most roots given by hand or by tests are elsewhere.
  if (root.native().find(".zorv") == std::string::npos) return false;
  const auto user = platform::user_home_dir();
  if (!user) return false;
  return normal_without_trailing_separator(root) ==
         normal_without_trailing_separator(*user / ".zorv");
}

bool is_default_home(const HomeLayout& home) {
  return is_default_home_root(home.root());
}

}  // namespace zorv::core
