#include "core/portable_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bundle/export.hpp"
#include "bundle/manifest.hpp"
#include "bundle/zip_archive.hpp"
#include "git_memory/sync.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace zorv::core {
namespace {

namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;
using zorv::testing::write_file;

std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

std::set<std::string> pushed_tree(const fs::path& remote) {
  const fs::path listing = remote.parent_path() / "tree.txt";
  EXPECT_EQ(
      std::system(
          ("git --git-dir=" + q(remote) + " ls-tree -r --name-only main > " + q(listing)).c_str()),
      0);
  std::ifstream in(listing);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line != ".gitignore") names.insert(line);
  }
  return names;
}

std::set<std::string> bundled(const fs::path& bundle) {
  std::ifstream in(bundle, std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                            raw.size());
  auto zip = bundle::ZipReader::open(bytes);
  EXPECT_TRUE(zip.has_value());
  std::set<std::string> names;
  if (!zip) return names;
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    const std::string name = zip->entry(i)->name;
    if (name != bundle::kBundleManifestName && name != bundle::kModelsManifestName) {
      names.insert(name);
    }
  }
  return names;
}

// The push and the export leave out the same files of one tree: isolated folders at any
// depth, model weights, key files, leftovers of interrupted atomic writes and the home's own
// lock files; a file isolated after it was pushed leaves the pushed tree.
TEST(PortablePaths, PushAndBundleLeaveOutTheSameFiles) {
  TempDir user;
  ScopedEnv home_env{"HOME", user.path().c_str()};
  write_file(user.path() / ".gitconfig", "[user]\n\tname = t\n\temail = t@e\n");
  const fs::path remote = user.path() / "remote.git";
  ASSERT_EQ(std::system(("git init -q --bare -b main " + q(remote)).c_str()), 0);
  const HomeLayout home(user.path() / "home");
  ASSERT_TRUE(git_memory::connect_memory_remote(home, remote.string()));

  const fs::path r = home.root();
  write_file(r / "02_DOMAINS" / "later" / "notes.md", "shared until isolated");
  ASSERT_TRUE(git_memory::push_memory_remote(home, std::nullopt));
  ASSERT_TRUE(pushed_tree(remote).contains("02_DOMAINS/later/notes.md"));

  write_file(r / "02_DOMAINS" / "later" / ".zorv" / "isolated", "");
  write_file(r / "AGENTS.md", "# agents\n");
  write_file(r / "00_CORE" / "identity.md", "me");
  write_file(r / "00_CORE" / "deploy.key", "key");
  write_file(r / "01_MEMORY" / "lessons.md", "lesson");
  write_file(r / "01_MEMORY" / ".lessons.md.zorv-lock", "");
  write_file(r / "01_MEMORY" / "lessons.4242-0.md.tmp", "half-written");
  write_file(r / "01_MEMORY" / "agents" / "codex" / "notes.md", "codex notes");
  write_file(r / "02_DOMAINS" / "open" / "plan.md", "open plan");
  write_file(r / "02_DOMAINS" / "secret" / ".zorv" / "isolated", "");
  write_file(r / "02_DOMAINS" / "secret" / "plan.md", "nda");
  write_file(r / "02_DOMAINS" / "client" / "top.md", "client");
  write_file(r / "02_DOMAINS" / "client" / "deep" / ".zorv" / "isolated", "");
  write_file(r / "02_DOMAINS" / "client" / "deep" / "sub" / "notes.md", "nda, deeper");
  write_file(r / "skills" / "review" / "SKILL.md", "---\nname: review\n---\n");
  write_file(r / "skills" / "tool" / "model.gguf", "weights");
  write_file(r / "skills" / "tool" / "encoder.ONNX", "weights");
  write_file(r / "skills" / "tool" / "w.safetensors", "weights");
  write_file(r / "skills" / "tool" / "models" / "readme.md", "local");
  write_file(r / "skills" / "tool" / "run.sh.77-3.sh.tmp", "half-written");

  auto pushed = git_memory::push_memory_remote(home, std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error().message();
  auto exported = bundle::export_portable_bundle(home, user.path() / "b.zorv-bundle", {});
  ASSERT_TRUE(exported) << exported.error().message();

  const std::set<std::string> pushed_names = pushed_tree(remote);
  EXPECT_EQ(bundled(user.path() / "b.zorv-bundle"), pushed_names);
  for (const char* portable : {"AGENTS.md", "00_CORE/identity.md", "01_MEMORY/lessons.md",
                               "01_MEMORY/agents/codex/notes.md", "02_DOMAINS/open/plan.md",
                               "02_DOMAINS/client/top.md", "skills/review/SKILL.md"}) {
    EXPECT_TRUE(pushed_names.contains(portable)) << portable;
  }
  for (const auto& name : pushed_names) {
    EXPECT_FALSE(name.starts_with("02_DOMAINS/later/") || name.starts_with("02_DOMAINS/secret/") ||
                 name.starts_with("02_DOMAINS/client/deep/") || name.starts_with("skills/tool/") ||
                 name.ends_with(".tmp") || name.ends_with(".key") || name.ends_with("zorv-lock"))
        << name;
  }
}

}  // namespace
}  // namespace zorv::core
