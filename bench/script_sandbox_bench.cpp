// The code-mode sandbox against a bare Lua state: a loop of 100000 VM instructions (50000
// iterations of an add and a loop step), and the set-up of one run. The sandbox's hooks,
// capped allocator and read-only input should cost at most twice the bare run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <lua.hpp>

#include "bench_support.hpp"
#include "code_mode/script_sandbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zorv::Json;
using zorv::code_mode::kCodeModeLimits;
using zorv::code_mode::run_script_sandbox;
using zorv::code_mode::SandboxLimits;
using zorv::code_mode::ScriptCallContext;

constexpr const char* kLoop = "local s = 0 for i = 1, 50000 do s = s + i end return s";
constexpr const char* kTrivial = "return 1";

// The budget of code mode leaves no room for the loop's few set-up instructions; the bench
// raises it so that exactly the loop is measured.
SandboxLimits bench_limits() {
  SandboxLimits limits = kCodeModeLimits;
  limits.max_operations = 200000;
  return limits;
}

void run_sandbox(const char* script, const SandboxLimits& limits) {
  auto r = run_script_sandbox(script, Json{{"n", 1}}, limits,
                              ScriptCallContext{Clock::now() + std::chrono::seconds(15), {}});
  if (!r) zorv::bench::die(r.error().message());
  benchmark::DoNotOptimize(r->output);
}

void count_hook(lua_State*, lua_Debug*) {}

// A bare state; with `hooked`, the sandbox's instruction-count hook (every 1000 instructions,
// doing nothing) is set around the call: the least any counting of instructions costs, since
// Lua then checks its hook count at every instruction.
void run_bare(const char* script, bool hooked = false) {
  lua_State* L = luaL_newstate();
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  lua_settop(L, 0);
  if (luaL_loadstring(L, script) != LUA_OK) zorv::bench::die(lua_tostring(L, -1));
  if (hooked) lua_sethook(L, count_hook, LUA_MASKCOUNT, 1000);
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) zorv::bench::die(lua_tostring(L, -1));
  lua_sethook(L, nullptr, 0, 0);
  benchmark::DoNotOptimize(lua_tointeger(L, -1));
  lua_close(L);
}

double seconds_of(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Both in one run, so the ratio compares like with like on a shared machine.
void BM_LoopSandboxVsBare(benchmark::State& state) {
  const auto limits = bench_limits();
  Clock::duration sandbox{}, bare{}, hooked{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_sandbox(kLoop, limits);
    auto t1 = Clock::now();
    run_bare(kLoop);
    auto t2 = Clock::now();
    run_bare(kLoop, true);
    auto t3 = Clock::now();
    sandbox += t1 - t0;
    bare += t2 - t1;
    hooked += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sandbox_us"] = seconds_of(sandbox) / n * 1e6;
  state.counters["bare_us"] = seconds_of(bare) / n * 1e6;
  state.counters["bare_hooked_us"] = seconds_of(hooked) / n * 1e6;
  state.counters["ratio"] = seconds_of(sandbox) / seconds_of(bare);
  state.counters["hook_floor_ratio"] = seconds_of(hooked) / seconds_of(bare);
}
BENCHMARK(BM_LoopSandboxVsBare)->Unit(benchmark::kMicrosecond);

void BM_SetupSandboxVsBare(benchmark::State& state) {
  Clock::duration sandbox{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_sandbox(kTrivial, kCodeModeLimits);
    auto t1 = Clock::now();
    run_bare(kTrivial);
    auto t2 = Clock::now();
    sandbox += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sandbox_setup_us"] = seconds_of(sandbox) / n * 1e6;
  state.counters["bare_setup_us"] = seconds_of(bare) / n * 1e6;
}
BENCHMARK(BM_SetupSandboxVsBare)->Unit(benchmark::kMicrosecond);

// The pattern functions are the sandbox's own matcher, which checks the deadline as it goes;
// the ratio is theirs against the string library's on the same text.
constexpr const char* kPatterns =
    "local s = string.rep('key=value; ', 5000) local n = 0 "
    "for k, v in s:gmatch('(%w+)=(%w+)') do n = n + #k end "
    "local r, m = s:gsub('%w+', '%0!') "
    "return n + m + #r + (s:find('value;%s*$') or 0)";

void BM_PatternsSandboxVsBare(benchmark::State& state) {
  Clock::duration sandbox{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_sandbox(kPatterns, kCodeModeLimits);
    auto t1 = Clock::now();
    run_bare(kPatterns);
    auto t2 = Clock::now();
    sandbox += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sandbox_us"] = seconds_of(sandbox) / n * 1e6;
  state.counters["bare_us"] = seconds_of(bare) / n * 1e6;
  state.counters["ratio"] = seconds_of(sandbox) / seconds_of(bare);
}
BENCHMARK(BM_PatternsSandboxVsBare)->Unit(benchmark::kMicrosecond);

}  // namespace
