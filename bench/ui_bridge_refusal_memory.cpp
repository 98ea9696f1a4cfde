// Eight callers at once POST a 63 MiB body to /ipc/command without a token, each sending its
// head and then its body as fast as the bridge takes it, until the answer arrives. Reported:
// the body bytes each caller got into the connection before its answer (what the kernel's
// socket buffers and the bridge took), the time to the answer, and this process's resident
// memory before, after and at its peak (the bridge runs in it). Target: the 401 comes from
// the head alone, each caller gets in no more than its socket buffers hold, and the resident
// memory grows by no more than a few MiB.
// Usage: ui_bridge_refusal_memory [callers] [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/bridge_server.hpp"

namespace {

using namespace zorv;
using Clock = std::chrono::steady_clock;

// A line of /proc/self/status, in KiB.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Outcome {
  std::uint64_t body_sent = 0;
  double answer_ms = -1;
  std::string status_line;
};

Outcome one_caller(std::uint16_t port, std::uint64_t body_bytes) {
  Outcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  const std::string head = fmt::format(
      "POST /ipc/command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      port, body_bytes);
  const auto start = Clock::now();
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string piece(64 * 1024, ' ');
  std::string reply;
  const auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (out.body_sent < body_bytes ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (reply.empty()) {
        out.answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.find("\r\n") != std::string::npos) break;
    } else if (p.revents & POLLOUT) {
      const auto left = std::min<std::uint64_t>(piece.size(), body_bytes - out.body_sent);
      const ssize_t n = ::send(fd, piece.data(), left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) out.body_sent += static_cast<std::uint64_t>(n);
    } else {
      break;
    }
  }
  out.status_line = reply.substr(0, reply.find("\r\n"));
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int callers = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 63;
  const auto home =
      std::filesystem::temp_directory_path() / fmt::format("zorv-bridge-refusal-{}", ::getpid());
  ::unsetenv("ZORV_UI_BRIDGE_PATH");
  auto handle =
      ui_bridge::start_ui_bridge_server(home, [](ui_bridge::UiCommandEnvelope e, auto done) {
        ui_bridge::UiResponse r;
        r.request_id = std::move(e.request_id);
        r.ok = true;
        done(std::move(r));
      });
  if (!handle) {
    fmt::print(stderr, "bridge: {}\n", handle.error().message());
    return 1;
  }
  const long rss_before = status_kib("VmRSS");
  std::vector<Outcome> outcomes(static_cast<std::size_t>(callers));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] { outcomes[i] = one_caller((*handle)->port(), mib << 20); });
    }
  }
  const long rss_after = status_kib("VmRSS");
  const long rss_peak = status_kib("VmHWM");
  fmt::print(
      "| caller | answer | body bytes sent before it | time to answer |\n|---|---|---|---|\n");
  std::uint64_t total = 0;
  for (int i = 0; i < callers; ++i) {
    const auto& o = outcomes[i];
    total += o.body_sent;
    fmt::print("| {} | {} | {:.1f} MiB | {:.1f} ms |\n", i, o.status_line,
               static_cast<double>(o.body_sent) / (1 << 20), o.answer_ms);
  }
  fmt::print(
      "\n{} callers x {} MiB: {:.1f} MiB of body sent in all before the answers; RSS "
      "{:.1f} MiB before, {:.1f} MiB after, peak {:.1f} MiB\n",
      callers, mib, static_cast<double>(total) / (1 << 20), rss_before / 1024.0, rss_after / 1024.0,
      rss_peak / 1024.0);
  handle->reset();
  std::filesystem::remove_all(home);
  return 0;
}
