#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "code_mode/script_sandbox.hpp"

namespace zorv::code_mode {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ScriptCallContext context_with(ScriptToolCaller caller, std::chrono::nanoseconds left = 15s) {
  return ScriptCallContext{Clock::now() + std::chrono::duration_cast<Clock::duration>(left),
                           std::move(caller)};
}

// A downstream server that echoes the request back, or fails with a fixed text.
ScriptToolCaller echo_caller(std::vector<ScriptToolRequest>* seen = nullptr) {
  return [seen](ScriptToolRequest r) -> Result<Json> {
    if (seen != nullptr) seen->push_back(r);
    if (r.tool == "fail")
      return fail(CoreError::mcp_client("Tool 's.fail' returned error: \"no\""));
    if (r.tool == "answer") return Json(42);
    if (r.tool == "secret") return Json{{"password", "hunter2"}, {"ok", true}};
    return Json{{"server", r.server}, {"tool", r.tool}, {"args", r.arguments}};
  };
}

std::string run_error(const Result<SandboxOutcome>& r) {
  return r ? std::string("<ok> ") + r->output.dump() : r.error().message();
}

TEST(ScriptSandbox, OutputsAndConversions) {
  struct Case {
    std::string script;
    Json input;
    Json output;
  };
  const Json in = Json::parse(
      R"({"n":3,"list":[1,null,"x"],"empty":[],"obj":{},"big":18446744073709551615,"f":1.5})");
  const std::vector<Case> cases = {
      {"1 + 1", nullptr, 2},
      {"local x = 2\nreturn x * 3", nullptr, 6},
      {"local x = 1", nullptr, nullptr},  // no value: null
      {"print('hidden') return 'done'", nullptr, "done"},
      {"return 0/0", nullptr, nullptr},
      {"return 1/0, 5", nullptr, nullptr},  // only the first value counts
      {"return 7.25", nullptr, 7.25},
      {"return {}", nullptr, Json::object()},
      {"return {1, 2, 3}", nullptr, Json::array({1, 2, 3})},
      {"return {[1]='a', [3]='c'}", nullptr, Json{{"1", "a"}, {"3", "c"}}},
      {"return {a = {b = null}}", nullptr, Json{{"a", {{"b", nullptr}}}}},
      {"return input.n + 1", in, 4},
      {"return input", in, in},
      {"return input.list", in, Json::parse(R"([1,null,"x"])")},
      {"return input.list[2] == null", in, true},
      {"return input.empty", in, Json::array()},
      {"return math.type(input.big)", in, "float"},
      {"return math.type(input.n)", in, "integer"},
      {"return #input.list", in, 3},
      {"local n = 0 for _, v in ipairs(input.list) do n = n + 1 end return n", in, 3},
      {"local k = {} for key in pairs(input) do k[#k + 1] = key end table.sort(k) return k", in,
       Json::parse(R"(["big","empty","f","list","n","obj"])")},
      {"return input", "plain text", "plain text"},
      {"return input == nil", nullptr, true},
      {"local input = 5 return input", in, 5},  // a local shadows the constant
      {"return {api_key = 'abc', note = 'x'}", nullptr,
       Json{{"api_key", "[REDACTED]"}, {"note", "x"}}},
      {"return input", Json{{"token", "t-1"}, {"x", 1}}, Json{{"token", "[REDACTED]"}, {"x", 1}}},
  };
  for (const auto& c : cases) {
    auto r = run_script_sandbox(c.script, c.input, kCodeModeLimits, context_with(echo_caller()));
    ASSERT_TRUE(r) << c.script << ": " << run_error(r);
    EXPECT_EQ(r->output, c.output) << c.script;
    EXPECT_EQ(r->tool_calls_used, 0u);
  }
}

TEST(ScriptSandbox, FailuresAndLimits) {
  struct Case {
    std::string script;
    std::string error;  // expected message, or a part of it
  };
  const Json in = Json::parse(R"({"a":1,"nested":{"deep":{"x":1},"list":[1,2]}})");
  const std::vector<Case> cases = {
      {"while true do end", "Sandbox execution error: too many operations (100000)"},
      {"pcall(function() while true do end end) return 1", "too many operations (100000)"},
      {"xpcall(function() while true do end end, function() while true do end end)",
       "too many operations (100000)"},
      {"return string.rep('x', 1e9)", "Sandbox execution error: not enough memory"},
      {"local ok = pcall(string.rep, 'x', 1e9) return ok", "not enough memory"},
      {"local function f(n) return 1 + f(n + 1) end return f(1)", "too many nested calls (32)"},
      {"local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end return f(40)",
       "too many nested calls (32)"},
      {"io.write('x')", "attempt to index a nil value (global 'io')"},
      {"os.exit(1)", "attempt to index a nil value (global 'os')"},
      {"return load('return 1')()", "attempt to call a nil value (global 'load')"},
      {"return loadfile('/etc/passwd')", "attempt to call a nil value (global 'loadfile')"},
      {"return string.dump(print)", "attempt to call a nil value (field 'dump')"},
      {"return debug.traceback()", "attempt to index a nil value (global 'debug')"},
      {"return coroutine.create(print)", "attempt to index a nil value (global 'coroutine')"},
      {"require('x')", "module 'x' not found"},
      {"input.a = 2", "attempt to modify read-only input"},
      {"input.nested.deep.x = 2", "attempt to modify read-only input"},
      {"input.nested.list[1] = 5", "attempt to modify read-only input"},
      {"table.insert(input.nested.list, 5)", "read-only input"},
      {"input = 5", "attempt to assign to const variable 'input'"},
      {"rawset(input, 'a', 2)", "attempt to call a nil value (global 'rawset')"},
      {"setmetatable(input, nil)", "cannot change a protected metatable"},
      {"local _, s = pairs(input.nested) s.deep = 1", "attempt to modify read-only input"},
      {"return function() end", "Failed to convert sandbox result to JSON: a function value"},
      {"local t = {} t.self = t return t", "Failed to convert sandbox result to JSON"},
      {"return {[true] = 1}", "Failed to convert sandbox result to JSON: a table key of type"},
      {"return string.rep('x', 70000)", "Failed to convert sandbox result to JSON: string of"},
      {"return (", "script:1:"},
      {"error('boom')", "Sandbox execution error: script:1: boom"},
      {"error({})", "(error object is a table value)"},
      {"call_tool('s', 't')", "call_tool expects (server: string, tool: string, args)"},
      {"call_tool(1, 't', {})", "call_tool expects (server: string, tool: string, args)"},
      {"return call_tool('s', 'fail', {})",
       "Sandbox execution error: MCP client error: Tool 's.fail' returned error: \"no\""},
      {"return call_tool('s', 't', {f = print})", "Invalid tool arguments: a function value"},
      // A finalizer runs with hooks off, where no limit could stop it.
      {"setmetatable({}, {__gc = function() while true do end end})",
       "__gc metamethods are not available in the sandbox"},
      {"local ok = pcall(setmetatable, {}, {__gc = false}) error(tostring(ok))", "false"},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    auto r = run_script_sandbox(c.script, in, kCodeModeLimits, context_with(echo_caller()));
    ASSERT_FALSE(r) << c.script << " gave " << run_error(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.script << ": " << r.error().message();
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sandbox);
    EXPECT_LT(Clock::now() - started, 5s) << c.script;
  }
  // Input beyond the caps never reaches the script.
  auto big = run_script_sandbox("return 1", Json(std::string(70000, 'x')), kCodeModeLimits,
                                context_with(echo_caller()));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with(
      "Sandbox execution error: Failed to bind input into sandbox scope: string of 70000 bytes"));
}

// Shared references cost what they expand to: 4000 x 4000 x 4000 values from 150 bytes. The
// conversion works up to its cap before it stops, which under a sanitizer takes seconds, so
// these cases carry no time bound.
TEST(ScriptSandbox, SharedReferencesCountAgainstTheConversionCap) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local a, b, c = {}, {}, {} for i = 1, 4000 do a[i] = i end "
       "for i = 1, 4000 do b[i] = a end for i = 1, 4000 do c[i] = b end return c",
       "Failed to convert sandbox result to JSON: value converts to more than 67108864 bytes"},
      {"local a, b = {}, {} for i = 1, 4000 do a[i] = i end "
       "for i = 1, 4000 do b[i] = a end return call_tool('s', 't', {b, b})",
       "Invalid tool arguments: value converts to more than 67108864 bytes"},
  };
  for (const auto& [script, error] : cases) {
    auto r = run_script_sandbox(script, nullptr, kCodeModeLimits, context_with(echo_caller()));
    ASSERT_FALSE(r) << script << " gave " << run_error(r);
    EXPECT_NE(r.error().message().find(error), std::string::npos)
        << script << ": " << r.error().message();
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sandbox);
  }
}

TEST(ScriptSandbox, ToolCalls) {
  std::vector<ScriptToolRequest> seen;
  auto r = run_script_sandbox(
      "local a = call_tool('docs', 'lookup', {q = input.q, list = {1, 2}})\n"
      "local n = call_tool('docs', 'answer', null)\n"
      "local s = call_tool('docs', 'secret', {})\n"
      "local caught = select(2, pcall(call_tool, 's', 'fail', {}))\n"
      "return {a = a, n = n + 1, s = s, caught = caught}",
      Json{{"q", "how"}}, kCodeModeLimits, context_with(echo_caller(&seen), 3s));
  ASSERT_TRUE(r) << run_error(r);
  EXPECT_EQ(r->tool_calls_used, 4u);
  EXPECT_EQ(r->output["a"],
            Json::parse(R"({"args":{"list":[1,2],"q":"how"},"server":"docs","tool":"lookup"})"));
  EXPECT_EQ(r->output["n"], 43);
  EXPECT_EQ(r->output["s"], Json({{"ok", true}, {"password", "[REDACTED]"}}));
  EXPECT_EQ(r->output["caught"], "MCP client error: Tool 's.fail' returned error: \"no\"");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[1].arguments.is_null());
  EXPECT_LE(seen[0].timeout, 3s);
  EXPECT_GT(seen[0].timeout, 2s);

  // Sixteen calls are allowed; the refused ones stay counted, and the report stops at 16.
  auto many = run_script_sandbox(
      "local last for i = 1, 17 do local ok, e = pcall(call_tool, 's', 'fail', {}) last = e end\n"
      "local ok, e = pcall(call_tool, 's', 't', {}) return {last, e}",
      nullptr, kCodeModeLimits, context_with(echo_caller()));
  ASSERT_TRUE(many) << run_error(many);
  EXPECT_EQ(many->output, Json::array({"max_tool_calls limit (16) exceeded",
                                       "max_tool_calls limit (16) exceeded"}));
  EXPECT_EQ(many->tool_calls_used, 16u);

  // A far deadline gives each call at most 10 s.
  seen.clear();
  ASSERT_TRUE(run_script_sandbox("call_tool('a', 'b', {})", nullptr, kCodeModeLimits,
                                 context_with(echo_caller(&seen), 60s)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].timeout, 10s);

  // The batch deadline already passed: refused before the call leaves.
  seen.clear();
  auto late = run_script_sandbox("return select(2, pcall(call_tool, 'a', 'b', {}))", nullptr,
                                 kCodeModeLimits, context_with(echo_caller(&seen), -1s));
  ASSERT_TRUE(late) << run_error(late);
  EXPECT_EQ(late->output, "Sandbox execution error: wall_clock_timeout exceeded before tool call");
  EXPECT_TRUE(seen.empty());
}

TEST(ScriptSandbox, WallClock) {
  SandboxLimits limits = kCodeModeLimits;
  limits.wall_clock_timeout = 200ms;
  // A slow tool outlives the run's budget: its output is dropped.
  auto slow = [](ScriptToolRequest) -> Result<Json> {
    std::this_thread::sleep_for(300ms);
    return Json("late");
  };
  auto r = run_script_sandbox(
      "local ok, e = pcall(call_tool, 's', 'slow', {})\n"
      "local ok2, e2 = pcall(call_tool, 's', 'slow', {}) return {e, e2}",
      nullptr, limits, context_with(slow));
  ASSERT_TRUE(r) << run_error(r);
  EXPECT_EQ(r->output, Json::array({"wall_clock_timeout exceeded during tool call",
                                    "wall_clock_timeout exceeded before tool call"}));
  EXPECT_EQ(r->tool_calls_used, 1u);

  // The pattern functions run no hook: they check the deadline themselves, caught or not.
  for (const char* script :
       {"return string.find(string.rep('a', 20000), '.-.-.-.-.-.-.-b')",
        "return pcall(string.match, string.rep('a', 20000), '.-.-.-.-.-.-.-b')",
        "for w in string.gmatch(string.rep('a', 20000), '.-.-.-.-.-.-.-b') do end",
        "return string.gsub(string.rep('a', 20000), '.-.-.-.-.-.-.-b', '')"}) {
    auto stuck = run_script_sandbox(script, nullptr, limits, context_with(echo_caller()));
    ASSERT_FALSE(stuck) << script;
    EXPECT_EQ(stuck.error().message(),
              "Sandbox execution error: Script terminated (script:1): wall_clock_timeout exceeded")
        << script;
  }
  // Loops of the libraries that run in C without allocating end too.
  auto moved = run_script_sandbox("table.move({}, 1, 1 << 50, 2)", nullptr, limits,
                                  context_with(echo_caller()));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "Sandbox execution error: Script terminated (script:1): wall_clock_timeout exceeded");
  auto empty = run_script_sandbox("return #string.rep('', 1 << 62)", nullptr, limits,
                                  context_with(echo_caller()));
  ASSERT_TRUE(empty) << run_error(empty);
  EXPECT_EQ(empty->output, 0);

  // A metatable that gains `__gc` after it is set gives no finalizer: the run ends and closes.
  auto later = run_script_sandbox(
      "local mt = {} setmetatable({}, mt) mt.__gc = function() while true do end end return 1",
      nullptr, limits, context_with(echo_caller()));
  ASSERT_TRUE(later) << run_error(later);
  EXPECT_EQ(later->output, 1);

  // A script still running when the budget is spent is stopped by the guard.
  limits.max_operations = std::uint64_t{1} << 40;
  auto spin = run_script_sandbox("local x = 0\nwhile true do x = x + 1 end", nullptr, limits,
                                 context_with(echo_caller()));
  ASSERT_FALSE(spin);
  EXPECT_EQ(spin.error().message(),
            "Sandbox execution error: Script terminated (script:2): wall_clock_timeout exceeded");
}

// A table's keys come in an order of their own, whatever the state's hash seed and addresses
// (each run has new ones), and a seed given makes `math.random` draw the same numbers: the
// same script with the same seed does the same each time.
TEST(ScriptSandbox, RunsWithOneSeedAreTheSame) {
  constexpr std::string_view kScript = R"(
    local t = {}
    for i, w in ipairs({'delta', 'alpha', 'charlie', 'bravo', 'echo', 'foxtrot', 'golf'}) do
      t[w] = i
    end
    t[3] = 'x'; t[1.5] = 'y'; t[-2] = 'z'; t[true] = 't'; t[false] = 'f'
    local order = {}
    for k in pairs(t) do order[#order + 1] = tostring(k) end
    -- Keys cleared during the walk, and a walk that goes on from a cleared key.
    local seen = {}
    local k = next(t)
    while k ~= nil do seen[#seen + 1] = tostring(k); t[k] = nil; k = next(t, k) end
    local names = {}
    for name in pairs(input) do names[#names + 1] = name end
    local picks = {}
    for i = 1, 4 do picks[i] = math.random(1, 1000000000) end
    return {order = table.concat(order, ' '), seen = table.concat(seen, ' '),
            empty = next(t) == nil, names = table.concat(names, ' '), picks = picks})";
  const Json input{{"zeta", 1}, {"beta", 2}, {"mu", 3}};
  const auto run = [&](std::optional<std::array<std::uint64_t, 2>> seed) {
    auto context = context_with(echo_caller());
    context.random_seed = seed;
    auto r = run_script_sandbox(kScript, input, kCodeModeLimits, std::move(context));
    EXPECT_TRUE(r) << run_error(r);
    return r ? r->output : Json();
  };
  const Json first = run(std::array<std::uint64_t, 2>{1, 2});
  EXPECT_EQ(first["order"], "-2 1.5 3 alpha bravo charlie delta echo foxtrot golf false true");
  EXPECT_EQ(first["seen"], first["order"]);
  EXPECT_EQ(first["empty"], true);
  EXPECT_EQ(first["names"], "beta mu zeta");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run(std::array<std::uint64_t, 2>{1, 2}), first);
  EXPECT_NE(run(std::array<std::uint64_t, 2>{3, 4})["picks"], first["picks"]);
  EXPECT_NE(run(std::nullopt)["picks"], run(std::nullopt)["picks"]);

  // `next` keeps Lua's refusals.
  for (const auto* script : {"return next({}, {})", "return next(1)", "return pairs(nil)"}) {
    auto refused =
        run_script_sandbox(script, nullptr, kCodeModeLimits, context_with(echo_caller()));
    EXPECT_FALSE(refused) << script;
  }
}

}  // namespace
}  // namespace zorv::code_mode
