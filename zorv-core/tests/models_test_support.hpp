#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/llama_runtime/model_server.hpp"
#include "platform/http_client.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace zorv::test {

inline const std::filesystem::path kFixtures = ZORV_TEST_FIXTURES_DIR;
inline constexpr const char* kPython = "/usr/bin/python3";

using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

inline int run_and_wait(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  if (pid == 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the tiny test models of make_tiny_bert.py into `dir`; the script's exit code.
inline int make_tiny_models(const std::filesystem::path& dir) {
  return run_and_wait({kPython, (kFixtures / "make_tiny_bert.py").string(), dir.string()});
}

// Waits until the helper process `pid` is ready (`ready()` holds). A helper that ends first
// fails the wait at once with its status; one that is only slow, as an interpreter starting on
// a busy machine can be for many seconds, is waited for. The deadline guards against a helper
// that hangs, not a slow one. On failure the helper is gone and `pid` is 0.
template <class Ready>
void wait_for_helper(pid_t& pid, const std::string& what, Ready ready) {
  if (pid <= 0) throw std::runtime_error(what + " could not be started");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ready()) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = 0;
      throw std::runtime_error(what + " ended before it was ready (wait status " +
                               std::to_string(status) + ")");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
      throw std::runtime_error(what + " was not ready within 120 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The loopback stub of the model endpoints, on a free port, stopped with the object.
class StubServer {
 public:
  StubServer() {
    port_ = models::pick_free_local_port().value();
    pid_ = spawn(
        {kPython, (kFixtures / "stub_model_server.py").string(), "--port", std::to_string(port_)});
    wait_for_helper(pid_, "the stub model server", [this] {
      auto r = platform::http_get(url("/health"), std::chrono::milliseconds(500));
      return r && r->status == 200;
    });
  }
  ~StubServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;
  [[nodiscard]] std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace zorv::test
