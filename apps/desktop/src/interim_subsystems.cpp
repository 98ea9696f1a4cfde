// Fresh-home behaviour of the subsystems that the desktop shell reaches through `Subsystems`
// but that are not part of the program yet. Each entry is replaced when its subsystem lands.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "subsystems.hpp"
#include "util/files.hpp"

namespace zorv::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Activity clocks kept until the power and sleep policy provides them.
struct ActivityClocks {
  std::mutex mutex;
  bool window_visible = true;
  bool manual_sleep = false;
  Clock::time_point last_ui = Clock::now();
  Clock::time_point last_agent = Clock::now();
  Clock::time_point hidden_since = Clock::now();
};

std::uint64_t secs_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
}

SleepStatus decide_stage(ActivityClocks& c, std::uint64_t idle, std::uint64_t deep) {
  std::lock_guard lock(c.mutex);
  SleepStatus s;
  s.manual_sleep_forced = c.manual_sleep;
  s.window_visible = c.window_visible;
  s.idle_agent_secs = secs_since(c.last_agent);
  s.idle_ui_secs = secs_since(c.last_ui);
  const bool hidden_long = !c.window_visible && secs_since(c.hidden_since) >= 60;
  if (c.manual_sleep) {
    s.stage = SleepStage::DeepSleep;
    s.reason = "Manual sleep";
  } else if (s.idle_agent_secs < deep) {
    const bool idle_both = s.idle_agent_secs >= idle && s.idle_ui_secs >= idle;
    s.stage = (idle_both || hidden_long) ? SleepStage::LightSleep : SleepStage::Active;
    s.reason = s.stage == SleepStage::Active ? "Active" : "Idle";
  } else if (c.window_visible && s.idle_ui_secs < deep) {
    s.stage = s.idle_ui_secs < idle ? SleepStage::Active : SleepStage::LightSleep;
    s.reason = s.stage == SleepStage::Active ? "Active" : "Idle";
  } else {
    s.stage = SleepStage::DeepSleep;
    s.reason = "Long idle";
  }
  s.unload_gpu_models = s.stage != SleepStage::Active;
  s.pause_brain_webgl = s.stage == SleepStage::DeepSleep;
  s.allow_chat_heartbeat = s.stage != SleepStage::DeepSleep;
  return s;
}

constexpr std::chrono::milliseconds kGitTimeLimit{120'000};

// add, commit (an empty commit is not an error), push: each a child with its own time limit.
Status git_push(const std::filesystem::path& repo, std::string_view message) {
  auto run = [&](std::vector<std::string> args) -> Result<platform::ProcessOutput> {
    platform::ProcessRequest req;
    req.argv = {"git", "-C", repo.string()};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.inherit_env = {"PATH", "HOME", "USER", "SSH_AUTH_SOCK", "GIT_SSH_COMMAND", "LANG"};
    req.timeout = kGitTimeLimit;
    return platform::run_process(req);
  };
  if (auto out = run({"add", "-A"}); !out) return fail(out.error());
  if (auto out = run({"commit", "-m", std::string(message)}); !out) return fail(out.error());
  auto pushed = run({"push"});
  if (!pushed) return fail(pushed.error());
  if (pushed->timed_out) return fail(CoreError::io("git push timed out"));
  if (pushed->exit_code != 0) return fail(CoreError::io(pushed->stderr_text));
  return {};
}

}  // namespace

Subsystems interim_subsystems(const HomeLayout& home) {
  auto clocks = std::make_shared<ActivityClocks>();
  Subsystems s;
  s.load_manifest_pins_at_start = [](const HomeLayout&) {};
  s.machine_profile = [](const HomeLayout&) {
    compute::MachineProfile p;
    p.logical_cores = std::thread::hardware_concurrency();
    return p;
  };
  s.load_or_init_model_config = [](const HomeLayout&, const compute::MachineProfile&) {};
  s.init_ui_prefs = [](const HomeLayout&,
                       const compute::MachineProfile&) -> Result<ui_prefs::UiPrefs> {
    return ui_prefs::default_ui_prefs();
  };
  s.load_ui_prefs = [](const HomeLayout&) -> Result<ui_prefs::UiPrefs> {
    return ui_prefs::default_ui_prefs();
  };
  s.build_app_state = [](const HomeLayout&) -> Status { return {}; };
  s.start_https_mcp_server = [](const HomeLayout&, AsyncRuntime&) -> Status { return {}; };
  s.prepare_telemetry_and_agent_registry = [](const HomeLayout&) {};
  s.start_telemetry_emitter = [](const HomeLayout&, CancelToken) {};
  s.start_ui_bridge_server = [](const HomeLayout&) -> Status { return {}; };

  s.set_window_visible = [clocks](bool visible) {
    std::lock_guard lock(clocks->mutex);
    if (clocks->window_visible && !visible) clocks->hidden_since = Clock::now();
    clocks->window_visible = visible;
  };
  s.window_visible = [clocks] {
    std::lock_guard lock(clocks->mutex);
    return clocks->window_visible;
  };
  s.record_ui_activity_now = [clocks] {
    std::lock_guard lock(clocks->mutex);
    clocks->last_ui = Clock::now();
  };
  s.set_manual_sleep = [clocks](bool on) {
    std::lock_guard lock(clocks->mutex);
    clocks->manual_sleep = on;
    if (!on) clocks->last_ui = clocks->last_agent = Clock::now();
  };

  s.unload_idle_models = [](std::uint64_t, bool) {};
  s.record_status_sleep_stage = [](std::string_view) {};
  s.model_mode_is_instant_light = [] { return false; };
  s.probe_vram_status = [] {
    json::Value gpu = json::Value::object();
    gpu["gpu_present"] = false;
    gpu["gpu_name"] = nullptr;
    gpu["total_vram_mb"] = 0;
    gpu["used_vram_mb"] = 0;
    gpu["zorv_vram_mb"] = 0;
    gpu["external_vram_mb"] = 0;
    gpu["gpu_util_pct"] = 0;
    gpu["heavy_gpu_app_active"] = false;
    gpu["heavy_gpu_app_name"] = nullptr;
    return VramSummary{std::move(gpu), ""};
  };

  s.reindex_memory_files = [](const HomeLayout&) {};
  s.power_status = [](const ui_prefs::UiPrefs& prefs) {
    PowerStatus p;
    p.model_idle_unload_secs = prefs.model_idle_unload_secs;
    switch (prefs.energy_profile) {
      case ui_prefs::EnergyProfile::Eco:
        p.backfill_batch_size = 16;
        p.backfill_pause_ms = 150;
        break;
      case ui_prefs::EnergyProfile::Balanced:
        p.backfill_batch_size = 48;
        p.backfill_pause_ms = 40;
        break;
      case ui_prefs::EnergyProfile::Performance:
        p.backfill_batch_size = 128;
        p.backfill_pause_ms = 0;
        break;
    }
    return p;
  };
  s.run_vector_backfill = [](std::uint64_t, std::uint64_t, CancelToken,
                             const std::function<void(json::Value)>&) {};
  s.evaluate_sleep_state = [clocks](std::uint64_t idle, std::uint64_t deep, bool,
                                    bool) -> Result<SleepStatus> {
    return decide_stage(*clocks, idle, deep);
  };
  s.sync_agent_chats = [](std::optional<std::chrono::milliseconds>) {};
  s.run_auto_evolution = [] {};
  s.push_memory_remote = [root = home.root()](std::string_view message) {
    return git_push(root, message);
  };
  s.push_skills_repo = [skills = home.skills_dir()](std::string_view message) {
    return git_push(skills, message);
  };
  s.deduplicate_projects = []() -> Result<std::uint64_t> { return 0; };
  s.dedupe_chat_chunks_and_optimize = [](const std::filesystem::path&) -> Result<std::uint64_t> {
    return 0;
  };
  s.append_maintenance_log = [](std::string_view, json::Value) {};

  s.db_health = []() -> Result<DbHealth> {
    return std::unexpected(CoreError::config("shared database is not available"));
  };
  s.list_registered_projects = []() -> Result<std::vector<ProjectRegistration>> {
    return std::vector<ProjectRegistration>{};
  };
  s.https_status = [] { return HttpsServerStatus{false, "https://127.0.0.1:2026/mcp"}; };
  s.load_manifest_pins = [](const HomeLayout& h) -> Result<ManifestPins> {
    auto text = util::read_file(h.manifest_pins_path());
    if (!text) return std::unexpected(text.error());
    auto doc = json::parse(*text);
    if (!doc) return std::unexpected(doc.error());
    ManifestPins pins;
    if (doc->is_object() && doc->contains("pins") && (*doc)["pins"].is_object()) {
      for (const auto& [name, pin] : (*doc)["pins"].items()) {
        if (!pin.is_object()) continue;
        ManifestPin p;
        if (pin.contains("package_pin") && pin["package_pin"].is_string())
          p.package_pin = pin["package_pin"].get<std::string>();
        if (pin.contains("expected_manifest_sha256") && pin["expected_manifest_sha256"].is_string())
          p.expected_manifest_sha256 = pin["expected_manifest_sha256"].get<std::string>();
        pins.emplace(name, std::move(p));
      }
    }
    return pins;
  };
  s.list_agent_ids = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>(std::begin(kBuiltinAgentIds), std::end(kBuiltinAgentIds));
  };
  s.list_mcp_registry = [](std::string_view) -> Result<std::optional<std::vector<McpRegistryRow>>> {
    return std::optional<std::vector<McpRegistryRow>>{};
  };

  s.stop_ui_bridge_server = [] {};
  s.wait_telemetry_task = [] {};
  s.shutdown_https_mcp_server = [] {};
  s.checkpoint_all_dbs = []() -> Status { return {}; };
  return s;
}

}  // namespace zorv::desktop
