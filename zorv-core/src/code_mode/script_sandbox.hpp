#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "util/json.hpp"

// The script sandbox of `mcp_batch` code mode: one Lua 5.4 state per run with a stripped
// library set, a capped allocator, an instruction budget and a wall-clock deadline, whose only
// way out is `call_tool`. `next` and `pairs` visit a table's keys in an order that depends on
// its keys alone (numbers, then strings, then booleans, then other values), never on where the
// state was allocated or on Lua's string-hash seed, so a script runs the same each time.
namespace zorv::code_mode {

struct SandboxLimits {
  std::uint64_t max_operations = 100000;
  std::size_t max_call_levels = 32;
  std::size_t max_tool_calls = 16;
  std::chrono::nanoseconds wall_clock_timeout = std::chrono::seconds(15);
};

// What code mode passes: every run gets these.
inline constexpr SandboxLimits kCodeModeLimits{};

// The memory one run may allocate; past it an allocation fails with Lua's memory error.
inline constexpr std::size_t kSandboxMemoryCap = std::size_t{64} * 1024 * 1024;
// Caps on values that cross between the script and JSON.
inline constexpr std::size_t kSandboxMaxString = 65536;
inline constexpr std::size_t kSandboxMaxArray = 4096;
inline constexpr std::size_t kSandboxMaxMap = 1024;
inline constexpr std::chrono::seconds kScriptCallTimeoutCap{10};
// What converting one value to JSON (the result, a call's arguments) may produce, counted as
// the converted value's memory: a table referenced many times counts each time it is copied.
inline constexpr std::size_t kSandboxConvertCap = kSandboxMemoryCap;

struct SandboxOutcome {
  Json output;
  std::size_t tool_calls_used = 0;
  std::uint64_t elapsed_ms = 0;
};

// One `call_tool` of a script as it leaves the sandbox.
struct ScriptToolRequest {
  std::string server;
  std::string tool;
  std::chrono::nanoseconds timeout{};  // the time left before the batch deadline, at most 10 s
  Json arguments;
};

// Carries one tool call to the downstream server and blocks until it has ended; a failure's
// display text is what the script sees.
using ScriptToolCaller = std::function<Result<Json>(ScriptToolRequest)>;

// The shared part of one code-mode run: the batch's deadline (each call's limit counts down
// to it) and the way out to the downstream servers.
struct ScriptCallContext {
  std::chrono::steady_clock::time_point deadline;
  ScriptToolCaller call_tool;
  // Seeds `math.random` when given, so that runs of one script with the same seed draw the
  // same numbers; otherwise each run draws its own.
  std::optional<std::array<std::uint64_t, 2>> random_seed;
};

// Runs the script once on the calling thread, which may block (tool calls block it). The
// script's first return value, converted to JSON and redacted, is the output.
Result<SandboxOutcome> run_script_sandbox(std::string_view script, Json input,
                                          const SandboxLimits& limits, ScriptCallContext context);

}  // namespace zorv::code_mode
