#pragma once

// A repository armed with every program git can be made to start by the repository itself:
// hooks, the fsmonitor, clean and smudge filters, a textconv driver and an external diff. Each
// program appends the value of kFakeSecretVariable to a marker file named after it, so a test
// sees both that it ran and what it could read.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorv::testing {

inline constexpr const char* kFakeSecretVariable = "ZORV_TEST_FAKE_SECRET";
inline constexpr const char* kFakeSecretValue = "sk-fake-0123456789abcdef";

class RepositoryTraps {
 public:
  // `git_dir` is the repository's .git folder; the programs and markers live in `outside`,
  // which must not be inside the work tree. The attributes file is the caller's to write and
  // commit: "*.txt filter=trap diff=trap" and "*.dat filter=we=ird.name" reach every driver.
  RepositoryTraps(const std::filesystem::path& git_dir, const std::filesystem::path& outside)
      : bin_(outside / "bin"), markers_(outside / "markers") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(markers_);
    std::filesystem::create_directories(git_dir / "hooks");
    // Filters pass the content through unchanged, so a run shows only in its marker.
    program("clean", "cat");
    program("smudge", "cat");
    program("odd-clean", "cat");
    program("textconv", "cat \"$1\"");
    program("external", "exit 0");
    program("fsmonitor", "exit 1");
    for (const char* hook : {"post-checkout", "reference-transaction", "pre-commit", "post-commit",
                             "post-index-change", "pre-auto-gc", "post-rewrite"}) {
      write_script(git_dir / "hooks" / hook, hook, "exit 0");
    }
    std::ofstream(git_dir / "config", std::ios::app)
        << "[core]\n\tfsmonitor = " << (bin_ / "fsmonitor").string() << "\n"
        << "[filter \"trap\"]\n\tclean = " << (bin_ / "clean").string()
        << "\n\tsmudge = " << (bin_ / "smudge").string() << "\n\trequired = true\n"
        << "[filter \"we=ird.name\"]\n\tclean = " << (bin_ / "odd-clean").string() << "\n"
        << "[diff \"trap\"]\n\ttextconv = " << (bin_ / "textconv").string() << "\n"
        << "[diff]\n\texternal = " << (bin_ / "external").string() << "\n";
  }

  // "<program>: <what it read>" for every program that ran, in name order.
  [[nodiscard]] std::vector<std::string> fired() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(markers_)) {
      std::ifstream in(entry.path());
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      out.push_back(entry.path().filename().string() + ": " + text);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void reset() const {
    for (const auto& entry : std::filesystem::directory_iterator(markers_)) {
      std::filesystem::remove(entry.path());
    }
  }

 private:
  void program(const std::string& name, const std::string& body) const {
    write_script(bin_ / name, name, body);
  }
  void write_script(const std::filesystem::path& path, const std::string& name,
                    const std::string& body) const {
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$" << kFakeSecretVariable << "\" >> '"
                        << (markers_ / name).string() << "'\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::filesystem::path bin_;
  std::filesystem::path markers_;
};

}  // namespace zorv::testing
