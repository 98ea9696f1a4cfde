/*
 * Runs local llama-server processes on loopback ports and hands out each one's port with a device
 * label. ensure_llama_server looks up the program, reuses the server in the given slot if its key
 * matches, and otherwise spawns one that is stored only after its health check passes. Embedding
 * and vision have separate slots, each with its own mutex, so replacing one server leaves the
 * other running. A spawned pid stays tracked until stop_server ends the process, and
 * stop_llama_servers empties both slots.
 */
#include "models/llama_runtime/model_server.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/child_pids.hpp"
#include "core/home_layout.hpp"
#include "platform/home_dir.hpp"
#include "platform/http_client.hpp"
#include "platform/net_interfaces.hpp"

namespace zorv::models {

namespace fs = std::filesystem;

namespace {

// Follows symlinks, so a link to a regular file counts. An unreadable path gives false instead of
// throwing, which lets the search go on to the next candidate.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Variables a model server may need from our environment; nothing else is passed on.
const std::vector<std::string> kServerEnv = {"PATH",
                                             "HOME",
                                             "LD_LIBRARY_PATH",
                                             "TMPDIR",
                                             "LANG",
                                             "LC_ALL",
                                             "CUDA_VISIBLE_DEVICES",
                                             "HIP_VISIBLE_DEVICES",
                                             "GGML_VK_VISIBLE_DEVICES"};

// The result of stopping is dropped, so the pid is untracked either way. The slot itself is left
// filled: the caller resets or overwrites it, holding the registry's mutex if `s` lives in one.
void stop_server(LlamaServerProcess& s) {
  (void)s.process.stop();
  core::untrack_child_pid(s.pid);
}

// The deadline is only checked before a probe, so the wait can overrun: a probe begun just under
// 25 s may use its 2 s timeout and be followed by the 200 ms sleep, about 27.2 s in all. A failed
// request or a status outside 200-299 means "not ready yet" and is retried.
bool wait_healthy(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  while (std::chrono::steady_clock::now() - start < kLlamaHealthWait) {
    auto reply = platform::http_get(
        url, std::chrono::duration_cast<std::chrono::milliseconds>(kLlamaHealthProbeTimeout));
    if (reply && reply->status >= 200 && reply->status <= 299) return true;
    std::this_thread::sleep_for(kLlamaHealthPoll);
  }
  return false;
}

}  // namespace

LlamaServerRegistry& embed_llama_servers() {
  static LlamaServerRegistry r;
  return r;
}

LlamaServerRegistry& vision_llama_servers() {
  static LlamaServerRegistry r;
  return r;
}

std::optional<fs::path> find_llama_server_binary(const std::optional<fs::path>& folder) {
  // The home in use first, then the default home, so an installed runtime is found under
  // ZORV_HOME as well as under ~/.zorv.
  std::vector<fs::path> bases;
  if (folder) bases.push_back(*folder);
  if (auto profile = platform::user_home_dir()) bases.push_back(*profile / ".zorv");
  for (const auto& base : bases) {
    // `runtime` comes before `bin`, so within one home an installed runtime wins over a program
    // placed in `bin`.
    for (const char* sub : {"runtime", "bin"}) {
      for (const char* name : {"llama-server.exe", "llama-server"}) {
        if (is_file(base / sub / name)) return base / sub / name;
      }
    }
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    // For "/usr/bin:/opt" the colon is at 8, so the first folder is "/usr/bin" and removing 9
    // characters leaves "/opt". With no colon left, substr takes the whole rest and the loop ends
    // after that folder. Empty entries, as in "/a::/b", are skipped.
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    for (const char* name : {"llama-server.exe", "llama-server"}) {
      if (!dir.empty() && is_file(dir / name)) return dir / name;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::uint16_t> pick_free_local_port() {
  return platform::free_loopback_port();
}

Result<LlamaServerHandle> ensure_llama_server(LlamaServerRegistry& registry, const fs::path& weight,
                                              const std::optional<fs::path>& projector,
                                              bool embedding, bool cpu_only) {
  // If the home can't be resolved, the search still covers ~/.zorv and PATH.
  std::optional<fs::path> home;
  if (auto layout = core::resolve_home_dir()) home = layout->root();
  const auto program = find_llama_server_binary(home);
  if (!program) {
    return fail(CoreError::model(
        "Local GGUF runtime (`llama-server`) is not installed yet; click Download Runtime in "
        "Settings -> AI Models or switch to API mode"));
  }
  // The last part says whether the GPU was allowed, not whether it is in use. An embedding server
  // without projector gets "<weight>||true|true" even after falling back to the CPU, so later
  // calls reuse it rather than trying the GPU again.
  const std::string key = fmt::format("{}|{}|{}|{}", error::lossy_path(weight),
                                      projector ? error::lossy_path(*projector) : "",
                                      embedding ? "true" : "false", cpu_only ? "false" : "true");
  {
    std::lock_guard lock(registry.mutex);
    if (registry.server) {
      // A matching key is not enough: a server whose process has exited is cleared from the slot
      // and started anew.
      if (registry.server->key == key && !registry.server->process.try_wait()) {
        return LlamaServerHandle{registry.server->port, registry.server->gpu
                                                            ? "GGUF GPU (llama-server)"
                                                            : "GGUF CPU (llama-server)"};
      }
      stop_server(*registry.server);
      registry.server.reset();
    }
  }
  // Without cpu_only, the GPU is tried first and then the CPU, so a call can sit through two full
  // health waits.
  std::vector<bool> attempts = cpu_only ? std::vector<bool>{false} : std::vector<bool>{true, false};
  for (const bool gpu : attempts) {
    auto port = pick_free_local_port();
    if (!port) return fail(port.error());
    // -ngl sets how many model layers go to the GPU; 0 keeps them on the CPU.
    std::vector<std::string> args = {"-m",     weight.native(),       "--host", "127.0.0.1",
                                     "--port", std::to_string(*port), "-ngl",   gpu ? "99" : "0"};
    if (embedding) args.emplace_back("--embedding");
    if (projector) {
      args.emplace_back("--mmproj");
      args.push_back(projector->native());
    }
    platform::ProcessRequest request;
    request.argv.push_back(program->native());
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.inherit_env = kServerEnv;
    auto child = platform::spawn_process(request);
    if (!child) {
      if (gpu) continue;
      return fail(
          CoreError::model(fmt::format("Failed to launch llama-server: {}", child.error().text())));
    }
    const auto pid = static_cast<std::uint32_t>(child->pid());
    core::track_child_pid(pid);
    LlamaServerProcess proc{std::move(*child), key, pid, *port, gpu};
    if (!wait_healthy(*port)) {
      // Stopping here frees the process and its tracked pid before the next attempt, which picks a
      // new port.
      stop_server(proc);
      continue;
    }
    std::lock_guard lock(registry.mutex);
    // The mutex was not held during launch and health wait, so another caller may have filled the
    // slot since. That server must be stopped before its entry is overwritten.
    if (registry.server) stop_server(*registry.server);
    registry.server = std::move(proc);
    return LlamaServerHandle{*port,
                             gpu ? "GGUF GPU (llama-server)" : "GGUF CPU Fallback (llama-server)"};
  }
  return fail(CoreError::model("Unable to start local GGUF llama-server on GPU or CPU fallback"));
}

// Takes one registry's mutex at a time. Returns true if a slot was filled, even if that process
// had already exited.
bool stop_llama_servers() {
  bool stopped = false;
  for (LlamaServerRegistry* r : {&embed_llama_servers(), &vision_llama_servers()}) {
    std::lock_guard lock(r->mutex);
    if (r->server) {
      stop_server(*r->server);
      r->server.reset();
      stopped = true;
    }
  }
  return stopped;
}

}  // namespace zorv::models
