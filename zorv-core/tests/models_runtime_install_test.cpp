/*
 * Drives the installation of the llama.cpp runtime from release lookup to a served embedding,
 * without leaving the machine. The fixture packs a stub server into an archive, and its install
 * helper offers that archive and a matching release document through two local HTTPS servers
 * before calling ensure_llama_runtime. A successful run must replace the whole runtime folder,
 * while a refused one must leave the earlier content in place and no staging folder behind. The
 * asset choice and the parsing of the release document are also checked on their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_hub_support.hpp"
#include "models/embedder/embedder.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "models/llama_runtime/runtime_install.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"

namespace zorv::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeHub;
using test::TempDir;
using test::TestCa;

TEST(RuntimeAssets, VulkanOnlyWhenItsLoaderIsThere) {
  // The upper-case Vulkan name must still match, since names are compared without regard to case.
  // The last entry names a Linux Vulkan build too, but ends in .sig and so is no archive; together
  // with the Windows build it leaves nothing to pick.
  const std::vector<GhAsset> assets = {
      {"llama-b1-bin-win-cpu-x64.zip", "u0", std::nullopt},
      {"llama-b1-bin-ubuntu-x64.tar.gz", "u1", std::nullopt},
      {"LLAMA-B1-BIN-UBUNTU-VULKAN-X64.ZIP", "u2", std::nullopt},
      {"llama-b1-bin-ubuntu-vulkan-x64.tar.gz.sig", "u3", std::nullopt}};
  EXPECT_EQ(pick_llama_release_asset(assets, true)->browser_download_url, "u2");
  EXPECT_EQ(pick_llama_release_asset(assets, false)->browser_download_url, "u1");
  EXPECT_FALSE(pick_llama_release_asset({assets[0], assets[3]}, true));
  // Parsing is strict: an asset without a download URL fails the whole document, and so does a
  // repeated key, instead of the last value silently winning.
  EXPECT_FALSE(parse_gh_release(R"({"assets":[{"name":"a"}]})"));
  EXPECT_FALSE(parse_gh_release(R"({"assets":[],"assets":[]})"));
}

// Starts each test with a runtime folder that already holds old.txt. That file is the marker for
// the outcome: gone after an installation, untouched after a refusal.
class RuntimeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<TestCa>(dir_.path() / "ca");
    // The archive: build/bin/llama-server, a wrapper around the stub model server.
    const fs::path tree = dir_.path() / "tree";
    // With exec the Python stub takes over the shell's process, so stopping the started process
    // stops the server itself and not just a wrapper around it. The quoted "$@" hands over the
    // server's arguments unchanged.
    test::write_text(tree / "build/bin/llama-server",
                     "#!/bin/sh\nexec " + std::string(test::kPython) + " " +
                         (test::kFixtures / "stub_model_server.py").string() + " \"$@\"\n");
    test::write_text(tree / "build/bin/LICENSE", "text");
    archive_ = dir_.path() / "llama-b1-bin-ubuntu-x64.tar.gz";
    // The -C option makes the entries start at build/, so the executable lies two folders deep in
    // the archive and the installer has to flatten it.
    ASSERT_EQ(
        test::run_and_wait({"/bin/tar", "-czf", archive_.string(), "-C", tree.string(), "build"}),
        0);
    // Computed from the archive just made, because tar and gzip output carries file times and
    // owners and so differs from run to run.
    digest_ = "sha256:" + util::sha256_hex(util::read_file(archive_).value());
    // Both variables are saved before being redirected; getenv may return null, from which a
    // std::string must not be built. With PATH and HOME pointing away from the real ones, a
    // llama-server already present on the machine cannot stand in for the installed one.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", (dir_.path() / "user").c_str(), 1);
    ::setenv("PATH", "/nonexistent", 1);
    test::write_text(home_.root() / "runtime" / "old.txt", "previous");
  }
  // Servers started from the temporary home are stopped first, while the folder they run from
  // still exists; the fixture's members are destroyed only after this method.
  void TearDown() override {
    (void)stop_llama_servers();
    ::setenv("HOME", old_home_.c_str(), 1);
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZORV_HOME");
  }

  // Builds a release with a Windows build, which has to be passed over, and one asset under the
  // given name. The second URL is the same for every name, so the name alone decides whether the
  // asset is chosen.
  json release(const std::string& base, const std::string& name, const std::string& digest) {
    return json{{"assets", json::array({{{"name", "llama-b1-bin-win-cpu-x64.zip"},
                                         {"browser_download_url", base + "/dl/win.zip"}},
                                        {{"name", name},
                                         {"browser_download_url", base + "/dl/linux.tar.gz"},
                                         {"digest", digest}}})}};
  }

  // One server holds the archive, a second the release document that names the first.
  Result<fs::path> install(const std::function<json(const std::string&)>& release_json,
                           std::optional<int> release_status = std::nullopt) {
    // The file server has to be up first, because the release document needs its base address for
    // the download links. Both servers are locals and stay alive until ensure_llama_runtime has
    // returned.
    FakeHub files(dir_.path() / "files", *ca_,
                  json{{"files", {{"/dl/linux.tar.gz", {{"content_path", archive_.string()}}}}}});
    const std::string latest = "/repos/ggml-org/llama.cpp/releases/latest";
    json config{{"json", {{latest, release_json(files.base())}}}};
    if (release_status) config["status"] = {{latest, *release_status}};
    FakeHub api(dir_.path() / "api", *ca_, config);
    LlamaRuntimeOptions options;
    options.api_base = api.base();
    options.extra_ca_file = ca_->ca_cert;
    // Fixed rather than detected, so that the choice of asset does not depend on whether a Vulkan
    // loader is installed on the machine running the test.
    options.vulkan = false;
    return ensure_llama_runtime(home_, options);
  }

  // Checks the contents of the runtime folder and also lists the home itself: a staging folder
  // that was not cleaned up would appear there as a second name.
  void expect_runtime_unchanged() {
    EXPECT_EQ(util::read_file(home_.root() / "runtime" / "old.txt").value(), "previous");
    EXPECT_FALSE(fs::exists(home_.root() / "runtime" / "llama-server"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.root())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"runtime"}) << "no staging folder is left";
  }

  // The order matters: home_ is initialised from dir_. The certificate authority is created in
  // SetUp, and install() dereferences it, so it may only be called after that.
  TempDir dir_;
  core::HomeLayout home_{dir_.path() / "home"};
  std::unique_ptr<TestCa> ca_;
  fs::path archive_;
  std::string digest_;
  std::string old_home_, old_path_;
};

TEST_F(RuntimeInstall, InstallsFlatExecutableAndServesAGgufModel) {
  auto path = install([&](const std::string& base) {
    return release(base, "llama-b1-bin-ubuntu-x64.tar.gz", digest_);
  });
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, home_.root() / "runtime" / "llama-server");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries, leaving just the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0755U);
  EXPECT_TRUE(fs::exists(home_.root() / "runtime" / "LICENSE"));
  EXPECT_FALSE(fs::exists(home_.root() / "runtime" / "build"));
  EXPECT_FALSE(fs::exists(home_.root() / "runtime" / "old.txt")) << "the new folder replaced it";

  // A second call finds it without a request.
  LlamaRuntimeOptions offline;
  // An address on which no release server answers: any lookup would fail, so a successful result
  // shows that the installed executable was found on disk.
  offline.api_base = "https://127.0.0.1:1";
  EXPECT_EQ(ensure_llama_runtime(home_, offline).value(), *path);

  // The model server of a GGUF embedding is started from the home in use.
  ::setenv("ZORV_HOME", home_.root().c_str(), 1);
  // new_embedder is given only the configuration, not a home, which is why ZORV_HOME has to be set
  // before it is called.
  const fs::path model = dir_.path() / "gguf";
  test::write_text(model / "tiny-q4_k_m.gguf", "GGUF");
  const ModelConfig cfg{LocalModelConfig{model, std::nullopt, ComputeMode::CpuOnly}, std::nullopt,
                        false};
  const auto v = embed_texts(new_embedder(cfg).value(), {"abc"});
  // Two levels are checked: v tells whether the call succeeded, and *v whether it produced vectors
  // at all.
  ASSERT_TRUE(v && *v) << (v ? "no vectors" : v.error().message());
}

TEST_F(RuntimeInstall, RefusalsLeaveTheRuntimeFolderAlone) {
  // The digest is well formed but not that of the archive, so the download itself succeeds and the
  // refusal comes from comparing hashes.
  auto wrong = install([&](const std::string& base) {
    return release(base, "llama-b1-bin-ubuntu-x64.tar.gz", "sha256:" + std::string(64, '0'));
  });
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("SHA-256 verification failed for "
                                         "'llama-b1-bin-ubuntu-x64.tar.gz': expected 000"),
            std::string::npos)
      << wrong.error().message();
  expect_runtime_unchanged();

  auto undigested = install(
      [&](const std::string& base) { return release(base, "llama-b1-bin-ubuntu-x64.tar.gz", ""); });
  ASSERT_FALSE(undigested);
  expect_runtime_unchanged();

  // The asset name "x" fits no platform, yet the error speaks of the failed query: the HTTP status
  // is judged before the assets are looked at.
  auto forbidden =
      install([&](const std::string& base) { return release(base, "x", digest_); }, 403);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(),
            "Model error: Failed to query llama.cpp release metadata (403 Forbidden): install "
            "llama-server in ~/.zorv/runtime/ or PATH, or use API mode");
  expect_runtime_unchanged();

  // The digest is the right one here, so only the names, one for Windows and one for macOS, can
  // cause the refusal.
  auto none = install([&](const std::string& base) {
    return release(base, "llama-b1-bin-macos-arm64.zip", digest_);
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Model error: No compatible prebuilt llama.cpp archive found; place llama-server in "
            "~/.zorv/runtime/");
  expect_runtime_unchanged();
}

}  // namespace
}  // namespace zorv::models
