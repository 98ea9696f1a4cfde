// One telemetry line in the home log, as every tool call records it: `record_telemetry_event`
// (the event redacted and encoded, the line appended to the log held open, the broadcast)
// against the same encoded line appended the way each line once was (the home folder made, the
// rotation's look at the file, the guarded opener's open, write and close), and against a bare
// write(2) of it to a descriptor held open (the floor). The lines go to a scratch home's
// log; the process's own broadcast has a receiver, as in the desktop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "core/home_layout.hpp"
#include "platform/log_rotation.hpp"
#include "telemetry/broadcast.hpp"
#include "telemetry/telemetry_event.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

telemetry::TelemetryEvent call_event() {
  auto event = telemetry::new_telemetry_event("ctx_retrieve", "claude-code", "ok");
  event.transport = "https";
  event.query_preview = "how do we handle database migrations";
  event.tokens_out = 412;
  event.duration_ms = 1;
  return event;
}

// Keeps the log below the rotation size so that every case appends to one file.
void keep_small(const fs::path& log) {
  std::error_code ec;
  if (fs::file_size(log, ec) > telemetry::kTelemetryRotateBytes / 2) fs::remove(log, ec);
}

void BM_RecordTelemetryEvent(benchmark::State& state) {
  const fs::path dir = bench::make_temp_dir();
  const core::HomeLayout home(dir);
  auto receiver = telemetry::subscribe_telemetry();
  const auto event = call_event();
  std::size_t n = 0;
  for (auto _ : state) {
    if (!telemetry::record_telemetry_event(home, std::nullopt, event)) {
      state.SkipWithError("record failed");
      break;
    }
    while (!std::holds_alternative<telemetry::Empty>(receiver.try_recv())) {
    }
    if (++n % 4096 == 0) keep_small(home.home_telemetry_path());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordTelemetryEvent);

void BM_LineOpenedEachTime(benchmark::State& state) {
  const fs::path dir = bench::make_temp_dir();
  const core::HomeLayout home(dir);
  const auto log = home.home_telemetry_path();
  const std::string line = *telemetry::encode_telemetry_event(call_event()) + "\n";
  std::size_t n = 0;
  for (auto _ : state) {
    (void)util::create_dirs(home.root());
    (void)platform::rotate_file_at_size(log, telemetry::rotated_log_path(log),
                                        telemetry::kTelemetryRotateBytes);
    if (!util::append_file(log, line)) {
      state.SkipWithError("append failed");
      break;
    }
    if (++n % 4096 == 0) keep_small(log);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LineOpenedEachTime);

void BM_LineToTheHeldLog(benchmark::State& state) {
  const fs::path dir = bench::make_temp_dir();
  const core::HomeLayout home(dir);
  const auto log = home.home_telemetry_path();
  const std::string line = *telemetry::encode_telemetry_event(call_event()) + "\n";
  std::size_t n = 0;
  for (auto _ : state) {
    if (!platform::append_to_held_log(
            log, line, {telemetry::kTelemetryRotateBytes, telemetry::kRotatedLogSuffix},
            home.root())) {
      state.SkipWithError("append failed");
      break;
    }
    if (++n % 4096 == 0) keep_small(log);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LineToTheHeldLog);

void BM_BareWrite(benchmark::State& state) {
  const fs::path dir = bench::make_temp_dir();
  const auto log = core::HomeLayout(dir).home_telemetry_path();
  const std::string line = *telemetry::encode_telemetry_event(call_event()) + "\n";
  auto file = util::open_guarded_file(log, {.flags = O_WRONLY | O_CREAT | O_APPEND});
  if (!file) bench::die(file.error().message());
  std::size_t n = 0;
  for (auto _ : state) {
    if (::write(file->fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
    if (++n % 4096 == 0 && ::ftruncate(file->fd(), 0) != 0) break;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BareWrite);

}  // namespace
