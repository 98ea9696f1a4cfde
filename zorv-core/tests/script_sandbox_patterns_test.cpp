// The sandbox's stand-ins (pattern functions, table.move, string.rep) against the library
// functions they replace: one script runs
// in both, and every result and error text must agree.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <lua.hpp>

#include "code_mode/script_sandbox.hpp"

namespace zorv::code_mode {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs every case through pcall and writes what came back, one line per call.
constexpr std::string_view kCases = R"lua(
local out = {}
local function try(f, ...)
  local r = table.pack(pcall(f, ...))
  local t = {}
  for i = 1, r.n do t[i] = tostring(r[i]) end
  out[#out + 1] = r.n .. ':' .. table.concat(t, ',')
end
local function all(it)
  local t = {}
  for a, b in it do t[#t + 1] = tostring(a) .. '/' .. tostring(b) end
  return table.concat(t, ' ')
end
local subjects = {
  {'hello world', 'o w'}, {'hello world', 'l+'}, {'hello world', '(h)(e)'}, {'hello', '()ll()'},
  {'hello', '^h'}, {'hello', '^e'}, {'hello', 'o$'}, {'hello', 'l$'}, {'a$b', '$b'},
  {' x = 12 ', '(%w+)%s*=%s*(%d+)'}, {'THE (quick) fox', '%((%a+)%)'}, {'f(a(b)c)d', '%b()'},
  {'f(a(b c', '%b()'}, {'THE quick', '%f[%a]%a+'}, {'x THE', '%f[%A]'}, {'abcabc', '(abc)%1'},
  {'aaa', 'a-'}, {'aaa', 'a-$'}, {'aaab', 'a*b'}, {'b', 'a?b'}, {'ab', 'a?b'}, {'[x]', '[]]'},
  {'a-b', '[a%-]+'}, {'x^y', '[%^]'}, {'abc', '[^a]+'}, {'Z9z', '[a-z0-9]+'}, {'', ''},
  {'abc', ''}, {'abc', '.-b'}, {'  trim  ', '^%s*(.-)%s*$'}, {'a.b', 'a.b'}, {'a+b', '%+'},
  {'x=1,y=2', '(%w)=(%w),(%w)=(%w)'}, {'tab\there', '%c'}, {'a1!B', '[%l%d]+'},
  {'hello', '(l)(l)'}, {'hello', '(()l)'}, {'abc', 'b()'}, {'aXb', '%u'}, {'a\nb', '%s'},
  {'0x1F', '%x+$'}, {'a,b', '%p'}, {'abc', '[a-]'}, {'-', '[a-]'}, {'abc', '(a)(b)(c)'},
  {'%', '%%'}, {'abc', '[b-]'}, {'ab', '(a*(b))'},
  {'x', '%'}, {'x', '[a'}, {'x', '[^'}, {'x', '('}, {'x', 'x)'}, {'x', '%1'}, {'x', '%0'},
  {'x', '%b'}, {'x', '%bx'}, {'x', '%f'}, {'x', '%fx'}, {'x', '(()'},
  {'x', string.rep('(', 40) .. 'x' .. string.rep(')', 40)},
  {string.rep('a', 300), string.rep('a?', 250)},
}
for _, c in ipairs(subjects) do
  try(string.find, c[1], c[2])
  try(string.match, c[1], c[2])
end
for _, init in ipairs({1, 3, -3, 0, 6, 100, -100}) do
  try(string.find, 'hello world', 'o', init)
  try(string.find, 'hello world', 'o', init, true)
  try(string.find, 'hello', '', init)
  try(string.match, 'hello world', '(%a+)', init)
  try(string.find, 'a+b', '+', init, true)
end
try(string.find, 'a.b', '.', 1, true)
try(string.find, 'abc', 'c', 1, false)
local t = {}
for w in ('one two  three'):gmatch('%a+') do t[#t + 1] = w end
out[#out + 1] = table.concat(t, '|')
out[#out + 1] = all(string.gmatch('k=v, a=b', '(%w+)=(%w+)'))
out[#out + 1] = all(string.gmatch('abc', ''))
out[#out + 1] = all(string.gmatch('abc', '()'))
out[#out + 1] = all(string.gmatch('hello world', '%a+', 3))
out[#out + 1] = all(string.gmatch('hello world', '%a+', -5))
out[#out + 1] = all(string.gmatch('abc', 'x*'))
out[#out + 1] = all(string.gmatch('^a^a', '^a'))
try(function() return all(string.gmatch('x', '[')) end)
local upper = function(w) return w:upper() end
for _, c in ipairs({
  {'hello world', 'o', '0'}, {'hello', '', '-'}, {'abc', '%w', '%0%0'}, {'abc', '(%w)', '%1-'},
  {'hello world', '%w+', {hello = 'HI'}}, {'hello world', '%w+', upper},
  {'hello world', '%w+', function() return false end}, {'abc', 'b', '%%'}, {'abc', 'b', '%2'},
  {'abc', 'b', '%x'}, {'abc', 'b', '%'}, {'abc', '^a', 'X'}, {'abc', '^x', 'X'}, {'abc', 'b', 5},
  {'x', 'x', {x = {}}}, {'abc', '.', {a = 1, b = true}}, {'abc', '()', '%1'},
  {'hello world', '(o)(r?)', '<%2%1>'}, {'abc', 'b', true}, {'a b c', ' ', '', 1},
  {'abc', '', 'x', 0}, {'abc', 'x*', '-'}, {'abc', '(b)', '%0%1%0'},
}) do
  try(string.gsub, c[1], c[2], c[3], c[4])
end
try(string.gsub, 'aaa', 'a', 'b', 2)
try(string.gsub, 'aaa', 'a', 'b', -1)
try(('x'):rep(3).gsub, 'xxx', 'x', 'y')
-- table.move and string.rep stand in for the library's too.
local function sum(x)
  local n, s = 0, 0
  for k, v in pairs(x) do n, s = n + 1, s + k * v end
  return n .. '#' .. s
end
local function seq(n) local x = {} for i = 1, n do x[i] = i end return x end
local a = seq(10000) table.move(a, 1, 9000, 500) out[#out + 1] = sum(a)
local b = seq(10000) table.move(b, 500, 10000, 1) out[#out + 1] = sum(b)
local c = seq(10000) out[#out + 1] = sum(table.move(c, 1, 9999, 2, {}))
local d = seq(5000) table.move(d, 1, 5000, 1) out[#out + 1] = sum(d)
local e = seq(100) table.move(e, 5, 3, 1) out[#out + 1] = sum(e)
try(table.move, {}, math.mininteger, 1, 1)
try(table.move, {}, 1, 10000, math.maxinteger)
for _, r in ipairs({{'', 5}, {'ab', 3, ','}, {'', 3, ','}, {'x', 0}, {'x', -1}, {'', 0, ''}}) do
  try(string.rep, r[1], r[2], r[3])
end
return table.concat(out, '\n')
)lua";

std::string run_in_plain_lua(std::string_view script) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string out;
  if (luaL_loadbuffer(L, script.data(), script.size(), "=script") == LUA_OK &&
      lua_pcall(L, 0, 1, 0) == LUA_OK) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    out.assign(s, n);
  } else {
    out = std::string("<failed> ") + lua_tostring(L, -1);
  }
  lua_close(L);
  return out;
}

TEST(ScriptSandboxPatterns, AgreeWithTheStringLibrary) {
  const std::string expected = run_in_plain_lua(kCases);
  ASSERT_FALSE(expected.starts_with("<failed>")) << expected;
  SandboxLimits limits = kCodeModeLimits;
  limits.max_operations = 10'000'000;
  auto r = run_script_sandbox(kCases, nullptr, limits,
                              ScriptCallContext{Clock::now() + 15s, ScriptToolCaller{}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->output.is_string()) << r->output.dump();
  const std::string got = r->output.get<std::string>();
  // Line by line, so that a difference names its case.
  std::size_t a = 0;
  std::size_t b = 0;
  for (int line = 1; a <= expected.size() || b <= got.size(); ++line) {
    const auto ea = expected.find('\n', a);
    const auto eb = got.find('\n', b);
    const std::string want = expected.substr(a, ea == std::string::npos ? ea : ea - a);
    const std::string have = got.substr(b, eb == std::string::npos ? eb : eb - b);
    EXPECT_EQ(have, want) << "line " << line;
    if (ea == std::string::npos || eb == std::string::npos) {
      EXPECT_EQ(ea, eb) << "line count differs after line " << line;
      break;
    }
    a = ea + 1;
    b = eb + 1;
  }
}

}  // namespace
}  // namespace zorv::code_mode
