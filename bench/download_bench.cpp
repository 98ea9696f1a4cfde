// Model download throughput: 256 MiB from a loopback HTTPS server through the parallel ranged
// path of run_model_download, against one plain libcurl GET of the same file in the same run.
// Target: the parallel path takes at most 1.25x the time of the raw GET.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fake_hub_support.hpp"
#include "models/download/model_download.hpp"
#include "platform/http_stream.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = 256ULL << 20;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t connections = argc > 1 ? std::stoull(argv[1]) : 4;
  zorv::test::TempDir dir;
  const zorv::test::TestCa ca(dir.path() / "ca");
  const std::string file = "/org/bench/resolve/main/model.gguf";
  const nlohmann::json tree =
      nlohmann::json::array({{{"type", "file"}, {"path", "model.gguf"}, {"size", kSize}}});
  zorv::test::FakeHub hub(dir.path() / "hub", ca,
                          {{"json", {{"/api/models/org/bench/tree/main", tree}}},
                           {"files", {{file, {{"size", kSize}, {"pattern", 251}}}}}});

  // Warm the server's copy of the bytes so neither side pays for generating them.
  auto options = zorv::models::build_model_http_client(ca.ca_cert);
  (void)zorv::platform::http_get_body(options, hub.base() + file);

  auto start = Clock::now();
  {
    auto session = zorv::platform::HttpSession::open(options).value();
    const fs::path out = dir.path() / "raw.bin";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto r = session.get(hub.base() + file, {}, {}, [&](std::string_view piece) {
      return static_cast<bool>(zorv::util::write_all(fd, piece, out));
    });
    ::close(fd);
    if (r.error || fs::file_size(out) != kSize) {
      std::fprintf(stderr, "raw GET failed\n");
      return 1;
    }
  }
  const double raw = seconds(start);

  zorv::models::CatalogEntry entry;
  entry.id = "org/bench";
  entry.kind = "embed";
  entry.target_subdir = "embed/bench";
  start = Clock::now();
  auto result = zorv::models::run_model_download(
      dir.path() / "models", entry, zorv::models::ModelDownloadFormat::Gguf, hub.base(), {},
      std::stop_token(), {ca.ca_cert, connections});
  const double parallel = seconds(start);
  if (!result) {
    std::fprintf(stderr, "download failed: %s\n", result.error().message().c_str());
    return 1;
  }
  const double mib = static_cast<double>(kSize) / 1048576.0;
  std::printf("| path | connections | seconds | MiB/s |\n|---|---|---|---|\n");
  std::printf("| raw libcurl GET | 1 | %.2f | %.1f |\n", raw, mib / raw);
  std::printf("| run_model_download | %llu | %.2f | %.1f |\n",
              static_cast<unsigned long long>(connections), parallel, mib / parallel);
  std::printf("ratio parallel/raw: %.2f (target <= 1.25)\n", parallel / raw);
  return parallel <= raw * 1.25 ? 0 : 2;
}
