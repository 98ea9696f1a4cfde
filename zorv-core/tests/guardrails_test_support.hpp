#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guardrails/git_ops.hpp"
#include "temp_dir.hpp"

namespace zorv::guardrails::testing {

// A real git repository on "main" with one commit of `README.md`.
class GitRepo {
 public:
  GitRepo() {
    git({"init", "-q", "-b", "main"});
    write("README.md", "hello\n");
    commit("initial");
  }
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

  std::string git(std::vector<std::string> args) const {
    std::vector<std::string> full = {"-c", "user.name=Test",      "-c", "user.email=t@example.org",
                                     "-c", "commit.gpgsign=false"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = run_git(root(), full);
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_TRUE(out->success) << args.front() << ": " << out->stderr_text;
    return out->stdout_text;
  }
  void write(const std::string& rel, const std::string& text) const {
    const auto path = root() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  [[nodiscard]] std::string read(const std::string& rel) const {
    std::ifstream in(root() / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  [[nodiscard]] bool exists(const std::string& rel) const {
    return std::filesystem::exists(root() / rel);
  }
  std::string commit(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    return git({"rev-parse", "HEAD"});
  }

 private:
  zorv::testing::TempDir dir_;
};

}  // namespace zorv::guardrails::testing
