#pragma once

// A loopback HTTPS file server (fixtures/fake_hub.py) behind a throw-away certificate
// authority, for the model hub and release-server tests.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "models_test_support.hpp"

namespace zorv::test {

// A CA and a server certificate for 127.0.0.1 signed by it, made once per folder.
struct TestCa {
  std::filesystem::path ca_cert, server_cert, server_key;
  explicit TestCa(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    ca_cert = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    const auto d = dir.string();
    const std::string script =
        "set -e; cd '" + d + "';" +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=zorv-test-ca -keyout ca.key -out ca.pem 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-keyout server.key -out server.csr 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem 2>/dev/null";
    if (run_and_wait({"/bin/sh", "-c", script}) != 0) throw std::runtime_error("openssl failed");
  }
};

class FakeHub {
 public:
  FakeHub(const std::filesystem::path& dir, const TestCa& ca, const nlohmann::json& config)
      : log_(dir / "requests.log") {
    std::filesystem::create_directories(dir);
    const auto config_path = dir / "hub.json";
    std::ofstream(config_path) << config.dump();
    const auto out = dir / "hub.out";
    std::filesystem::remove(out);
    std::filesystem::remove(log_);
    const std::string cmd = "exec " + std::string(kPython) + " '" +
                            (kFixtures / "fake_hub.py").string() + "' '" + config_path.string() +
                            "' '" + ca.server_cert.string() + "' '" + ca.server_key.string() +
                            "' '" + log_.string() + "' > '" + out.string() + "'";
    pid_ = spawn({"/bin/sh", "-c", cmd});
    // The port line is whole once its newline is there.
    wait_for_helper(pid_, "the fake hub", [&] {
      std::ifstream in(out);
      std::string line;
      if (!std::getline(in, line) || in.eof() || line.empty()) return false;
      port_ = std::stoi(line);
      return true;
    });
  }
  ~FakeHub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  [[nodiscard]] std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string requests() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// The bytes fake_hub.py serves for {"size": n, "pattern": p}.
inline std::string pattern_bytes(std::size_t n, unsigned p) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % p);
  return s;
}

}  // namespace zorv::test
