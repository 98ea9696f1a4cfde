#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/home_layout.hpp"

namespace zorv::testing {

// A fresh home directory per test, removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-https-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] HomeLayout layout() const { return HomeLayout(root_); }

 private:
  std::filesystem::path root_;
};

}  // namespace zorv::testing
