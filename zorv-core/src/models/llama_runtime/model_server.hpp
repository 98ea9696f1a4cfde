#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "error/core_error.hpp"
#include "platform/process.hpp"

namespace zorv::models {

inline constexpr std::chrono::seconds kLlamaHealthWait{25};
inline constexpr std::chrono::milliseconds kLlamaHealthPoll{200};
inline constexpr std::chrono::seconds kLlamaHealthProbeTimeout{2};

struct LlamaServerProcess {
  platform::ChildProcess process;
  std::string key;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool gpu = false;
};

// One role's slot: at most one running server, stopped when the slot is emptied or replaced.
struct LlamaServerRegistry {
  // Guards `server`; callers on any thread take it.
  std::mutex mutex;
  std::optional<LlamaServerProcess> server;
};

LlamaServerRegistry& embed_llama_servers();
LlamaServerRegistry& vision_llama_servers();

struct LlamaServerHandle {
  std::uint16_t port = 0;
  std::string device_label;
};

// `llama-server` under <home>/runtime or <home>/bin of the given home, then of ~/.zorv, then
// in PATH.
std::optional<std::filesystem::path> find_llama_server_binary(
    const std::optional<std::filesystem::path>& home);
Result<std::uint16_t> pick_free_local_port();
// A healthy server for the weight, started or reused; the program is looked up for the home in
// use (ZORV_HOME, else ~/.zorv). Blocks up to the health wait per attempt.
Result<LlamaServerHandle> ensure_llama_server(LlamaServerRegistry& registry,
                                              const std::filesystem::path& weight,
                                              const std::optional<std::filesystem::path>& projector,
                                              bool embedding, bool cpu_only);
bool stop_llama_servers();

}  // namespace zorv::models
