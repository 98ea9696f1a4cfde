#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/home_layout.hpp"

namespace zorv::testing {

// A fresh directory per test, removed with everything in it afterwards (its own permissions
// are restored first, for tests that take them away).
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "zorv-server-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary directory used as the home directory.
class TempHome : public TempDir {
 public:
  [[nodiscard]] const std::filesystem::path& root() const { return path(); }
  [[nodiscard]] core::HomeLayout layout() const { return core::HomeLayout(path()); }
};

}  // namespace zorv::testing
