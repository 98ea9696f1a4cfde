/*
 * Runs nvidia-smi and reads platform figures, then turns the answers into a live VRAM status and a
 * description of the machine, both of which can be written as JSON. read_vram_status asks the tool
 * up to twice: the first query fills in the card's totals, and only if it finds a GPU does the
 * second split the use between this program and others. The result is kept behind a mutex for
 * kVramCacheTtl. The parsers fall back to zeros or empty results, so a missing tool gives a status
 * without a GPU, not an error.
 */
#include "compute/gpu_probe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "compute/runtime_budget.hpp"
#include "core/child_pids.hpp"
#include "platform/machine_info.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::compute {

namespace fs = std::filesystem;

namespace {

// Empty parts are kept so that field positions hold: "a, ,b" gives three fields. An empty line
// still gives one empty field, so callers check the count.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = line.find(',');
    out.emplace_back(util::trim_ascii_whitespace(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

// The tool's output lines as valid UTF-8.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view line : util::split_lines(text, util::FinalCr::Drop)) {
    out.push_back(util::to_valid_utf8(line));
  }
  return out;
}

// Accepts digits after an optional plus sign. Any other character, such as a unit after the
// number, makes the whole value 0, which callers cannot tell from a real 0.
std::uint64_t parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Tested before the multiplication, so that v * 10 + 9 still fits in 64 bits; a larger number
    // gives 0.
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Compares a with max - b because a + b itself could wrap; a sum that does not fit stays at the
// maximum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// nvidia-smi's output, or nothing when it is absent, fails or does not answer in time.
std::optional<std::string> run_nvidia_smi(std::vector<std::string> args) {
  platform::ProcessRequest request;
  request.argv = {"nvidia-smi"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.inherit_env = {"PATH", "CUDA_VISIBLE_DEVICES"};
  request.timeout = kNvidiaSmiTimeout;
  auto out = platform::run_process(request);
  // Text printed before a timeout or a non-zero exit is dropped, not parsed.
  if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
  return out->stdout_text;
}

}  // namespace

// "Card A, 8192, 5000, 60" gives 8192 MB in total, 5000 MB used and 60 percent load. Fewer than
// four fields leave gpu_present false, which makes read_vram_status skip its second query. An
// unreadable number becomes 0 while the card still counts as present.
VramStatus vram_from_gpu_query(std::string_view first_line) {
  const auto fields = split_fields(first_line);
  if (first_line.empty() || fields.size() < 4) return {};
  VramStatus s;
  s.gpu_present = true;
  s.gpu_name = fields[0];
  s.total_vram_mb = parse_u64(fields[1]);
  s.used_vram_mb = parse_u64(fields[2]);
  s.gpu_util_pct = parse_u64(fields[3]);
  return s;
}

// Adds to the sums already in `s`, so it expects a status fresh from vram_from_gpu_query; a second
// call on the same status would count every process twice. Without `apps` the sums stay as they
// are, but the verdict below is still reached from load and used memory.
void apply_compute_apps(VramStatus& s, std::optional<std::string_view> apps, std::uint32_t own_pid,
                        const std::vector<std::uint32_t>& tracked) {
  std::optional<std::string> heaviest;
  std::uint64_t heaviest_mb = 0;
  if (apps) {
    for (const auto& line : lines_of(*apps)) {
      const auto f = split_fields(line);
      if (f.size() < 3) continue;
      const std::uint64_t pid64 = parse_u64(f[0]);
      // A pid that does not fit becomes 0; a plain cast would keep its low bits, which could equal
      // a tracked pid.
      const auto pid = pid64 > std::numeric_limits<std::uint32_t>::max()
                           ? 0u
                           : static_cast<std::uint32_t>(pid64);
      const std::uint64_t mb = parse_u64(f[2]);
      const std::string name = util::ascii_lower(f[1]);
      // One match is enough. A llama-server counts as own by name only if its path also contains
      // .zorv, so a copy installed elsewhere is external unless its pid is tracked.
      const bool own = pid == own_pid ||
                       std::find(tracked.begin(), tracked.end(), pid) != tracked.end() ||
                       name.find("zorv-desktop") != std::string::npos ||
                       name.find("zorv.exe") != std::string::npos ||
                       (name.find("llama-server") != std::string::npos &&
                        name.find(".zorv") != std::string::npos);
      if (own) {
        s.zorv_vram_mb = sat_add(s.zorv_vram_mb, mb);
        continue;
      }
      s.external_vram_mb = sat_add(s.external_vram_mb, mb);
      // The first external process sets the name even at 0 MB; later ones need a strictly larger
      // figure, so the earlier one wins a tie.
      if (!heaviest || mb > heaviest_mb) {
        heaviest_mb = mb;
        const auto cut = f[1].find_last_of("\\/");
        std::string last = cut == std::string::npos ? f[1] : f[1].substr(cut + 1);
        heaviest = last.empty() ? f[1] : last;
      }
    }
  }
  // The per-process sum may exceed the used figure, and the unsigned difference would then wrap to
  // a huge value.
  const std::uint64_t others =
      s.used_vram_mb > s.zorv_vram_mb ? s.used_vram_mb - s.zorv_vram_mb : 0;
  // With 5000 MB used, 1000 MB of it own, others hold 4000 MB; at 60 percent load that is heavy
  // even if no external process was listed, and the name then falls back to the general text. High
  // load alone is not enough, since it may be this program's own work.
  s.heavy_gpu_app_active = s.external_vram_mb >= kHeavyExternalVramMb ||
                           (s.gpu_util_pct >= kHeavyUtilPct && others >= kHeavyUsedByOthersMb);
  if (s.heavy_gpu_app_active) {
    s.heavy_gpu_app_name = heaviest ? *heaviest : std::string("External GPU workload");
  } else {
    s.heavy_gpu_app_name.reset();
  }
}

// Cuts at the first comma only. A line without one still yields a card, with its VRAM left at 0
// for unknown.
std::vector<GpuInfo> gpus_from_query(std::optional<std::string_view> output) {
  std::vector<GpuInfo> gpus;
  if (!output) return gpus;
  for (const auto& line : lines_of(*output)) {
    const auto t = util::trim_ascii_whitespace(line);
    if (t.empty()) continue;
    const auto comma = t.find(',');
    GpuInfo g;
    g.name = std::string(util::trim_ascii_whitespace(t.substr(0, comma)));
    g.vram_mb = comma == std::string_view::npos
                    ? 0
                    : parse_u64(util::trim_ascii_whitespace(t.substr(comma + 1)));
    gpus.push_back(std::move(g));
  }
  return gpus;
}

namespace {

struct VramCache {
  std::mutex mutex;
  std::optional<std::pair<VramStatus, std::chrono::steady_clock::time_point>> reading;
};

// The local static is built on first use, and the language makes that safe for concurrent first
// callers.
VramCache& vram_cache() {
  static VramCache cache;
  return cache;
}

}  // namespace

void forget_vram_reading_for_tests() {
  auto& c = vram_cache();
  std::lock_guard lock(c.mutex);
  c.reading.reset();
}

VramReading read_vram_status() {
  auto& c = vram_cache();
  auto& mutex = c.mutex;
  auto& cache = c.reading;
  {
    // The lock covers the lookup only. It is not held while the tool runs, which can take up to
    // kNvidiaSmiTimeout per query, so callers that find no recent reading at the same moment may
    // each ask, and the last to finish sets the cache.
    std::lock_guard lock(mutex);
    if (cache && std::chrono::steady_clock::now() - cache->second < kVramCacheTtl)
      return {cache->first, false};
  }
  VramStatus s;
  if (auto out = run_nvidia_smi({"--query-gpu=name,memory.total,memory.used,utilization.gpu",
                                 "--format=csv,noheader,nounits"})) {
    const auto lines = lines_of(*out);
    if (!lines.empty()) s = vram_from_gpu_query(lines.front());
    if (s.gpu_present) {
      const auto tracked = core::tracked_child_pids();
      const auto apps = run_nvidia_smi(
          {"--query-compute-apps=pid,process_name,used_memory", "--format=csv,noheader,nounits"});
      apply_compute_apps(s, apps ? std::optional<std::string_view>(*apps) : std::nullopt,
                         static_cast<std::uint32_t>(platform::current_pid()), tracked);
    }
  }
  std::lock_guard lock(mutex);
  // A failed query is stored too, so a machine without the tool is not asked again on every call.
  // The age counts from the end of the queries.
  cache.emplace(s, std::chrono::steady_clock::now());
  return {s, true};
}

namespace {

std::string cpu_brand() {
  const std::string brand = platform::cpu_model_name();
  return brand.empty() ? "Unknown CPU" : brand;
}

// A count of 0 stands for unknown and is replaced by the logical count.
std::uint32_t physical_cores(std::uint32_t logical) {
  const std::uint32_t cores = platform::physical_core_count();
  return cores == 0 ? logical : cores;
}

}  // namespace

MachineProfile probe_machine_profile(const core::HomeLayout& home) {
  MachineProfile p;
  const unsigned hc = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when it cannot tell; the profile then reports one core.
  p.logical_cores = hc == 0 ? 1 : hc;
  p.physical_cores = physical_cores(p.logical_cores);
  p.cpu_brand = cpu_brand();
  const auto [total_kb, available_kb] = read_meminfo_kb();
  p.total_ram_mb = total_kb / 1024;
  p.available_ram_mb = available_kb / 1024;
  p.free_disk_mb = platform::free_disk_mb(home.root());
  p.gpus = gpus_from_query(
      run_nvidia_smi({"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}));
  if (!p.gpus.empty()) p.detected_accelerators.emplace_back("cuda");
  p.detected_accelerators.emplace_back("directml");
  p.detected_accelerators.emplace_back("cpu");
  p.recommended_compute_mode = p.gpus.empty() ? "cpu" : "cuda_first";
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) p.simd_features.emplace_back("avx2");
  if (__builtin_cpu_supports("avx512f")) p.simd_features.emplace_back("avx512f");
  if (__builtin_cpu_supports("fma")) p.simd_features.emplace_back("fma");
  p.probed_at = util::now_rfc3339();
  return p;
}

// The fields are listed by hand and appear in this order, so a new MachineProfile field needs its
// own line here. An indent of -1 would give a single line.
std::string machine_profile_json(const MachineProfile& p, int indent) {
  nlohmann::ordered_json j;
  j["os"] = p.os;
  j["arch"] = p.arch;
  j["cpu_brand"] = p.cpu_brand;
  j["physical_cores"] = p.physical_cores;
  j["logical_cores"] = p.logical_cores;
  j["simd_features"] = p.simd_features;
  j["total_ram_mb"] = p.total_ram_mb;
  j["available_ram_mb"] = p.available_ram_mb;
  j["free_disk_mb"] = p.free_disk_mb;
  // Set up as an array first, so that a machine without a GPU gives [] and not null.
  j["gpus"] = nlohmann::ordered_json::array();
  for (const auto& g : p.gpus) {
    nlohmann::ordered_json gj;
    gj["name"] = g.name;
    gj["vram_mb"] = g.vram_mb;
    gj["backend"] = g.backend;
    j["gpus"].push_back(gj);
  }
  j["detected_accelerators"] = p.detected_accelerators;
  j["recommended_compute_mode"] = p.recommended_compute_mode;
  j["local_nli_verifier"] = p.local_nli_verifier;
  j["probed_at"] = p.probed_at;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The field list is the ZORV_RECORD entry in the header, so a field added to VramStatus must be
// added there as well.
nlohmann::ordered_json vram_status_to_json(const VramStatus& s) {
  return record_kit::write_record_ordered(s);
}

std::string vram_status_json(const VramStatus& s) {
  return vram_status_to_json(s).dump(-1, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

// Probes afresh on each call. If the folder or the file cannot be written, the caller gets that
// error and not the probed profile.
Result<MachineProfile> refresh_machine_profile(const core::HomeLayout& home) {
  MachineProfile p = probe_machine_profile(home);
  const fs::path file = home.root() / "machine_profile.json";
  if (auto ok = util::create_dirs(file.parent_path()); !ok) return fail(ok.error());
  if (auto st = util::write_file_atomic(file, machine_profile_json(p, 2) + "\n"); !st) {
    return fail(st.error());
  }
  return p;
}

}  // namespace zorv::compute
