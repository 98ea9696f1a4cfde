#include "code_mode/script_sandbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "code_mode/script_sandbox_patterns.hpp"
#include "redact/sanitize.hpp"
#include "util/utf8.hpp"

// Lua reports errors by unwinding with longjmp, which skips C++ destructors. Every function
// that Lua calls therefore keeps its C++ objects in the run's state, or finishes with them
// before it calls anything that can raise.
namespace zorv::code_mode {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHookStep = 1000;       // instructions between two count-hook calls
constexpr int kMaxConvertDepth = 64;  // nesting of values converted between JSON and Lua

// Distinct addresses used as registry keys and as the value of `null`.
const char kNullSentinel = 0;
const char kProxyDataKey = 0;
const char kArrayMarkKey = 0;
const char kConstantsKey = 0;
const char kKeyOrderKey = 0;

struct RunState {
  std::size_t used = 0;
  std::size_t cap = kSandboxMemoryCap;
  std::uint64_t max_operations = 0;
  std::uint64_t operations = 0;
  std::size_t max_call_levels = 0;
  std::size_t max_tool_calls = 0;
  Clock::time_point deadline;
  std::atomic<std::size_t> tool_calls{0};
  std::shared_ptr<const ScriptCallContext> context;
  // Set when a limit ends the run: protected calls hand it on instead of catching it.
  bool fatal = false;
  bool closing = false;
  std::string fatal_message;
  // One call_tool at a time: its error text or output waits here while Lua frames unwind.
  std::string call_error;
  Json call_output;
  const Json* pending_input = nullptr;
};

RunState& run_of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<RunState*>(ud);
}

void* capped_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto& run = *static_cast<RunState*>(ud);
  const std::size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    run.used -= old;
    return nullptr;
  }
  if (nsize > old && run.used - old + nsize > run.cap) return nullptr;
  void* grown = std::realloc(ptr, nsize);
  if (grown == nullptr) return nullptr;
  run.used = run.used - old + nsize;
  return grown;
}

[[noreturn]] void raise_fatal(lua_State* L, RunState& run) {
  run.fatal = true;
  lua_pushlstring(L, run.fatal_message.data(), run.fatal_message.size());
  lua_error(L);
  std::abort();  // lua_error does not return
}

// Lua frames on the stack below the main chunk.
std::size_t nested_lua_calls(lua_State* L) {
  std::size_t count = 0;
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar) != 0; ++level) {
    lua_getinfo(L, "S", &ar);
    if (ar.what != nullptr && ar.what[0] == 'L') ++count;
  }
  return count;
}

void sandbox_hook(lua_State* L, lua_Debug* ar) {
  RunState& run = run_of(L);
  if (run.closing) {
    run.fatal_message = "script state closing";
    raise_fatal(L, run);
  }
  if (ar->event == LUA_HOOKCOUNT) {
    run.operations += kHookStep;
    if (run.operations > run.max_operations) {
      run.fatal_message = fmt::format("too many operations ({})", run.max_operations);
      raise_fatal(L, run);
    }
    if (Clock::now() > run.deadline) {
      lua_getinfo(L, "Sl", ar);
      run.fatal_message = fmt::format("Script terminated ({}:{}): wall_clock_timeout exceeded",
                                      ar->short_src, ar->currentline);
      raise_fatal(L, run);
    }
    return;
  }
  // A call: cheap while the whole stack is shallower than the limit.
  lua_Debug probe;
  if (lua_getstack(L, static_cast<int>(run.max_call_levels) + 1, &probe) == 0) return;
  if (nested_lua_calls(L) > run.max_call_levels) {
    run.fatal_message = fmt::format("too many nested calls ({})", run.max_call_levels);
    raise_fatal(L, run);
  }
}

// Ends a protected call of the script: a limit or a memory failure goes on unwinding.
int finish_protected(lua_State* L, int status, bool handler_below) {
  RunState& run = run_of(L);
  if (status == LUA_ERRMEM && !run.fatal) {
    run.fatal_message = "not enough memory";
    run.fatal = true;
  }
  if (run.fatal) raise_fatal(L, run);
  if (status != LUA_OK) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  if (handler_below) {
    lua_replace(L, 1);
  } else {
    lua_insert(L, 1);
  }
  return lua_gettop(L);
}

int sandbox_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  return finish_protected(L, status, false);
}

// The script's message handler, skipped for a limit: such an error is raised from inside a
// hook, where hooks are off, so a handler that loops would never be stopped.
int guarded_handler(lua_State* L) {
  if (run_of(L).fatal) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int sandbox_xpcall(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // [f, handler, args...] -> [guarded handler, f, args...]
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, guarded_handler, 1);
  lua_pushvalue(L, 1);
  lua_copy(L, -2, 1);
  lua_copy(L, -1, 2);
  lua_pop(L, 2);
  const int status = lua_pcall(L, n - 2, LUA_MULTRET, 1);
  return finish_protected(L, status, true);
}

// Where the script is: its innermost Lua frame, as the hook writes it.
std::string script_position(lua_State* L) {
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar) != 0; ++level) {
    lua_getinfo(L, "Sl", &ar);
    if (ar.what != nullptr && ar.what[0] != 'C') {
      return fmt::format("{}:{}", ar.short_src, ar.currentline);
    }
  }
  return "script";
}

// Called by the library functions that may loop long in C, where no hook runs (the pattern
// functions, table.move): the run's deadline ends them as it ends the script.
int deadline_check(lua_State* L) {
  RunState& run = run_of(L);
  if (Clock::now() <= run.deadline) return 0;
  run.fatal_message =
      fmt::format("Script terminated ({}): wall_clock_timeout exceeded", script_position(L));
  raise_fatal(L, run);
}

// Lua runs finalizers with hooks off, so one that loops could never be stopped: no table gets
// a `__gc`. Only a metatable that has one when it is set marks a table for finalization, so
// adding the field later gives no finalizer either.
int sandbox_setmetatable(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    const bool finalizer = lua_rawget(L, 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (finalizer) return luaL_error(L, "__gc metamethods are not available in the sandbox");
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// Calls the original library function kept as upvalue 1 with this call's arguments.
int call_original(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// string.rep copies an empty string once per repetition, each a call in C: a huge count
// would spin for ever without allocating. An empty result needs no copies.
int sandbox_string_rep(lua_State* L) {
  std::size_t l = 0;
  std::size_t lsep = 0;
  luaL_checklstring(L, 1, &l);
  const lua_Integer n = luaL_checkinteger(L, 2);
  luaL_optlstring(L, 3, "", &lsep);
  if (n > 0 && l + lsep == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  return call_original(L);
}

constexpr lua_Integer kMoveChunk = 4096;

// table.move walks its whole range in C, and a range of nils costs no memory: a huge range
// moves here in chunks, in the library's own order, with the deadline checked between them.
int sandbox_table_move(lua_State* L) {
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  if (e < f) return call_original(L);
  luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
  const lua_Integer n = e - f + 1;
  if (n <= kMoveChunk) return call_original(L);
  luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
  const int tt = lua_isnoneornil(L, 5) ? 1 : 5;
  // Overlapping ranges within one table go from the end, as the library does.
  const bool forward = t > e || t <= f || (tt != 1 && lua_compare(L, 1, tt, LUA_OPEQ) == 0);
  for (lua_Integer done = 0; done < n; done += kMoveChunk) {
    const lua_Integer len = std::min(kMoveChunk, n - done);
    const lua_Integer off = forward ? done : n - done - len;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushinteger(L, f + off);
    lua_pushinteger(L, f + off + len - 1);
    lua_pushinteger(L, t + off);
    lua_pushvalue(L, tt);
    lua_call(L, 5, 0);
    deadline_check(L);
  }
  lua_pushvalue(L, tt);
  return 1;
}

int sandbox_print(lua_State*) {
  return 0;
}

int sandbox_require(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  return luaL_error(L, "module '%s' not found", name);
}

int readonly_newindex(lua_State* L) {
  return luaL_error(L, "attempt to modify read-only input");
}

// The data table behind a read-only proxy, pushed; nil when `idx` is no proxy.
void push_proxy_data(lua_State* L, int idx) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kProxyDataKey);
  lua_pushvalue(L, idx);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

int readonly_len(lua_State* L) {
  push_proxy_data(L, 1);
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, -1)));
  return 1;
}

// ---------------------------------------------------------------------------------------
// Table traversal in an order of the keys' own. Lua's own `next` follows the hash layout,
// which depends on the state's string-hash seed (the clock and addresses) and on where
// objects were allocated: the same script would see its keys in another order each run.

// A key's place in that order: numbers by value, strings bytewise, false before true, then
// every other key in the table's own order (a table or function as a key has no value that
// could place it).
struct KeySlot {
  int rank = 0;
  bool is_integer = false;
  lua_Integer integer = 0;
  double number = 0;
  const char* text = nullptr;
  std::size_t size = 0;
  lua_Integer raw = 0;  // its position in the table's own order
};

KeySlot slot_of(lua_State* L, int idx, lua_Integer raw) {
  KeySlot slot;
  slot.raw = raw;
  switch (lua_type(L, idx)) {
    case LUA_TNUMBER:
      slot.rank = 0;
      slot.is_integer = lua_isinteger(L, idx) != 0;
      if (slot.is_integer) slot.integer = lua_tointeger(L, idx);
      slot.number = static_cast<double>(lua_tonumber(L, idx));
      break;
    case LUA_TSTRING:
      slot.rank = 1;
      slot.text = lua_tolstring(L, idx, &slot.size);
      break;
    case LUA_TBOOLEAN:
      slot.rank = 2;
      slot.integer = lua_toboolean(L, idx);
      break;
    default:
      slot.rank = 3;
      break;
  }
  return slot;
}

// Whether `a` comes before `b`; false for a key compared with itself.
bool key_before(const KeySlot& a, const KeySlot& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  switch (a.rank) {
    case 0:
      if (a.is_integer && b.is_integer) return a.integer < b.integer;
      if (a.number != b.number) return a.number < b.number;
      return !a.is_integer && b.is_integer;
    case 1: {
      const int c = std::char_traits<char>::compare(a.text, b.text, std::min(a.size, b.size));
      return c != 0 ? c < 0 : a.size < b.size;
    }
    case 2:
      return a.integer < b.integer;
    default:
      return a.raw < b.raw;
  }
}

// Pushes the keys of the table at `t` in that order: an array of them whose element 0 maps
// each key to its place. Kept for the table, so that a traversal goes on from where it was,
// also past keys cleared meanwhile. Each key counts as an operation of the run.
int push_key_order(lua_State* L, int t) {
  t = lua_absindex(L, t);
  luaL_checkstack(L, 8, nullptr);
  lua_Integer n = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    lua_pop(L, 1);
    ++n;
  }
  RunState& run = run_of(L);
  run.operations += static_cast<std::uint64_t>(n);
  if (run.max_operations > 0 && run.operations > run.max_operations) {
    run.fatal_message = fmt::format("too many operations ({})", run.max_operations);
    raise_fatal(L, run);
  }
  const int size = static_cast<int>(std::min<lua_Integer>(n, std::numeric_limits<int>::max()));
  lua_createtable(L, size, 0);  // the keys in the table's own order; they anchor the strings
  const int raw = lua_gettop(L);
  // The slots live in memory of the state, which a failed allocation cannot leak.
  auto* slots = static_cast<KeySlot*>(lua_newuserdatauv(
      L, sizeof(KeySlot) * static_cast<std::size_t>(std::max<lua_Integer>(n, 1)), 0));
  lua_Integer i = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    lua_pop(L, 1);
    if (i == n) {
      lua_pop(L, 1);
      break;
    }
    ++i;
    lua_pushvalue(L, -1);
    lua_rawseti(L, raw, i);
    slots[i - 1] = slot_of(L, -1, i);
  }
  if (i < n) n = i;
  std::sort(slots, slots + n, key_before);
  lua_createtable(L, size, 1);
  const int order = lua_gettop(L);
  lua_createtable(L, 0, size);
  const int place = lua_gettop(L);
  for (lua_Integer k = 0; k < n; ++k) {
    lua_rawgeti(L, raw, slots[k].raw);
    lua_pushvalue(L, -1);
    lua_rawseti(L, order, k + 1);
    lua_pushinteger(L, k + 1);
    lua_rawset(L, place);
  }
  lua_rawseti(L, order, 0);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kKeyOrderKey);
  lua_pushvalue(L, t);
  lua_pushvalue(L, order);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  lua_copy(L, order, raw);
  lua_settop(L, raw);
  return raw;
}

// The place of the key at `key` in `order`, 0 when it has none there.
lua_Integer place_in(lua_State* L, int order, int key) {
  lua_rawgeti(L, order, 0);
  lua_pushvalue(L, key);
  lua_rawget(L, -2);
  const lua_Integer at = lua_isinteger(L, -1) != 0 ? lua_tointeger(L, -1) : 0;
  lua_pop(L, 2);
  return at;
}

// `next(t, key)` over the table at `t` in the keys' order: pushes the following key and its
// value, or nil after the last one.
int ordered_next(lua_State* L, int t, int key) {
  t = lua_absindex(L, t);
  key = lua_absindex(L, key);
  luaL_checkstack(L, 6, nullptr);
  lua_Integer from = 0;
  int order = 0;
  if (lua_isnil(L, key)) {
    lua_pushnil(L);
    if (lua_next(L, t) == 0) {
      lua_pushnil(L);
      return 1;
    }
    lua_pop(L, 2);
    order = push_key_order(L, t);
  } else {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kKeyOrderKey);
    lua_pushvalue(L, t);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    order = lua_gettop(L);
    from = lua_istable(L, order) ? place_in(L, order, key) : 0;
    if (from == 0) {
      lua_pop(L, 1);
      order = push_key_order(L, t);
      from = place_in(L, order, key);
    }
    if (from == 0) {
      // A key cleared before the order was taken: it goes on from the key's own place.
      const KeySlot wanted = slot_of(L, key, 0);
      if (wanted.rank == 3) return luaL_error(L, "invalid key to 'next'");
      lua_Integer lo = 0;
      lua_Integer hi = static_cast<lua_Integer>(lua_rawlen(L, order));
      while (lo < hi) {
        const lua_Integer mid = lo + (hi - lo) / 2;
        lua_rawgeti(L, order, mid + 1);
        const bool before = key_before(slot_of(L, -1, 0), wanted);
        lua_pop(L, 1);
        if (before) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      from = lo;
    }
  }
  const auto count = static_cast<lua_Integer>(lua_rawlen(L, order));
  for (lua_Integer at = from + 1; at <= count; ++at) {
    lua_rawgeti(L, order, at);
    lua_pushvalue(L, -1);
    if (lua_rawget(L, t) != LUA_TNIL) return 2;
    lua_pop(L, 2);
  }
  lua_pushnil(L);
  return 1;
}

int sandbox_next(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  return ordered_next(L, 1, 2);
}

int sandbox_pairs(lua_State* L) {
  luaL_checkany(L, 1);
  if (luaL_getmetafield(L, 1, "__pairs") != LUA_TNIL) {
    lua_pushvalue(L, 1);
    lua_call(L, 1, 3);
    return 3;
  }
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushcfunction(L, sandbox_next);
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// Iterates a proxy's data; the script is handed the proxy only, never the data table.
int readonly_next(lua_State* L) {
  lua_settop(L, 2);
  push_proxy_data(L, 1);
  if (!lua_istable(L, -1)) return luaL_error(L, "not a read-only table");
  lua_insert(L, 2);  // [proxy, data, key]
  return ordered_next(L, 2, 3);
}

int readonly_pairs(lua_State* L) {
  lua_pushcfunction(L, readonly_next);
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// `input` and `null` cannot be assigned; other globals can.
int globals_newindex(lua_State* L) {
  if (lua_type(L, 2) == LUA_TSTRING) {
    const char* key = lua_tostring(L, 2);
    if (std::string_view(key) == "input" || std::string_view(key) == "null") {
      return luaL_error(L, "attempt to assign to const variable '%s'", key);
    }
  }
  lua_rawset(L, 1);
  return 0;
}

// ---------------------------------------------------------------------------------------
// JSON to Lua. The caps are checked first, without Lua, so that pushing can only fail for
// memory.

std::string check_json_caps(const Json& v, int depth = 0) {
  if (depth > kMaxConvertDepth) return fmt::format("value nested deeper than {}", kMaxConvertDepth);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > kSandboxMaxString) {
      return fmt::format("string of {} bytes exceeds the limit of {}", s.size(), kSandboxMaxString);
    }
  } else if (v.is_array()) {
    if (v.size() > kSandboxMaxArray) {
      return fmt::format("array of {} elements exceeds the limit of {}", v.size(),
                         kSandboxMaxArray);
    }
    for (const auto& e : v) {
      if (auto err = check_json_caps(e, depth + 1); !err.empty()) return err;
    }
  } else if (v.is_object()) {
    if (v.size() > kSandboxMaxMap) {
      return fmt::format("map of {} entries exceeds the limit of {}", v.size(), kSandboxMaxMap);
    }
    for (const auto& [key, e] : v.items()) {
      if (key.size() > kSandboxMaxString) {
        return fmt::format("string of {} bytes exceeds the limit of {}", key.size(),
                           kSandboxMaxString);
      }
      if (auto err = check_json_caps(e, depth + 1); !err.empty()) return err;
    }
  }
  return {};
}

void mark_array(lua_State* L, int table) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkKey);
  lua_pushvalue(L, table);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Wraps the table on top into a read-only proxy, which replaces it on the stack.
void make_readonly(lua_State* L) {
  const int data = lua_gettop(L);
  lua_createtable(L, 0, 0);  // proxy
  lua_createtable(L, 0, 5);  // its metatable
  lua_pushvalue(L, data);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, readonly_newindex);
  lua_setfield(L, -2, "__newindex");
  lua_pushcfunction(L, readonly_len);
  lua_setfield(L, -2, "__len");
  lua_pushcfunction(L, readonly_pairs);
  lua_setfield(L, -2, "__pairs");
  lua_pushliteral(L, "locked");
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kProxyDataKey);
  lua_pushvalue(L, -2);
  lua_pushvalue(L, data);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  lua_replace(L, data);
}

void push_json(lua_State* L, const Json& v, bool in_container, bool readonly) {
  luaL_checkstack(L, 6, "value nested too deeply");
  switch (v.type()) {
    case Json::value_t::null:
      if (in_container) {
        lua_pushlightuserdata(L, const_cast<char*>(&kNullSentinel));
      } else {
        lua_pushnil(L);
      }
      return;
    case Json::value_t::boolean:
      lua_pushboolean(L, v.get<bool>() ? 1 : 0);
      return;
    case Json::value_t::number_integer:
      lua_pushinteger(L, static_cast<lua_Integer>(v.get<std::int64_t>()));
      return;
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        lua_pushnumber(L, static_cast<lua_Number>(u));
      } else {
        lua_pushinteger(L, static_cast<lua_Integer>(u));
      }
      return;
    }
    case Json::value_t::number_float:
      lua_pushnumber(L, v.get<double>());
      return;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case Json::value_t::array: {
      lua_createtable(L, static_cast<int>(v.size()), 0);
      const int t = lua_gettop(L);
      lua_Integer i = 0;
      for (const auto& e : v) {
        push_json(L, e, true, readonly);
        lua_rawseti(L, t, ++i);
      }
      mark_array(L, t);
      if (readonly) make_readonly(L);
      return;
    }
    case Json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(v.size()));
      const int t = lua_gettop(L);
      // Plain iterators: nothing here may own memory that a memory error would skip.
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        lua_pushlstring(L, key.data(), key.size());
        push_json(L, *it, true, readonly);
        lua_rawset(L, t);
      }
      if (readonly) make_readonly(L);
      return;
    }
    default:
      lua_pushnil(L);
      return;
  }
}

// Protected: converts the run's pending call output.
int push_call_output(lua_State* L) {
  push_json(L, run_of(L).call_output, false, false);
  return 1;
}

// ---------------------------------------------------------------------------------------
// Lua to JSON, with only calls that cannot raise.

// What one conversion may still produce. A table reached twice is converted twice, so the
// cost is that of the JSON that comes out, not of the Lua value: shared references cannot
// multiply past the cap outside the Lua allocator.
struct ConvertBudget {
  std::size_t left = kSandboxConvertCap;
  // Charges `bytes`; false, with the error set, once the cap is passed.
  bool charge(std::size_t bytes, std::string& err) {
    if (bytes > left) {
      err = fmt::format("value converts to more than {} bytes of JSON (the limit)",
                        kSandboxConvertCap);
      left = 0;
      return false;
    }
    left -= bytes;
    return true;
  }
};

// Each value costs its node; strings and member names cost their bytes besides, and a member
// its place in the object.
constexpr std::size_t kValueCost = sizeof(Json);
constexpr std::size_t kMemberCost = 48;

bool lua_to_json(lua_State* L, int idx, Json& out, std::string& err, int depth,
                 ConvertBudget& budget);

bool key_text(lua_State* L, int idx, std::string& key, std::string& err) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      key.assign(s, n);
      return true;
    }
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx) != 0) {
        key = fmt::format("{}", static_cast<long long>(lua_tointeger(L, idx)));
      } else {
        key = fmt::format("{}", static_cast<double>(lua_tonumber(L, idx)));
      }
      return true;
    default:
      err = fmt::format("a table key of type {} cannot become a JSON member name",
                        lua_typename(L, lua_type(L, idx)));
      return false;
  }
}

bool table_to_json(lua_State* L, int idx, Json& out, std::string& err, int depth,
                   ConvertBudget& budget) {
  if (depth > kMaxConvertDepth) {
    err = fmt::format("table nested deeper than {} (or a cycle)", kMaxConvertDepth);
    return false;
  }
  if (lua_checkstack(L, 8) == 0) {
    err = "stack overflow";
    return false;
  }
  const int top = lua_gettop(L);
  push_proxy_data(L, idx);
  const int t = lua_istable(L, -1) ? lua_gettop(L) : idx;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkKey);
  lua_pushvalue(L, t);
  lua_rawget(L, -2);
  const bool marked = lua_toboolean(L, -1) != 0;
  lua_settop(L, t == idx ? top : top + 1);

  bool ok = true;
  if (marked) {
    const auto n = lua_rawlen(L, t);
    if (n > kSandboxMaxArray) {
      err = fmt::format("array of {} elements exceeds the limit of {}", n, kSandboxMaxArray);
      ok = false;
    } else {
      out = Json::array();
      for (lua_Integer i = 1; ok && i <= static_cast<lua_Integer>(n); ++i) {
        lua_rawgeti(L, t, i);
        Json element;
        ok = lua_to_json(L, lua_gettop(L), element, err, depth + 1, budget);
        lua_pop(L, 1);
        if (ok) out.push_back(std::move(element));
      }
    }
    lua_settop(L, top);
    return ok;
  }
  // Unmarked: an array when the keys are exactly 1..n, else an object.
  std::size_t count = 0;
  lua_Integer max_key = 0;
  bool sequence = true;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    ++count;
    if (lua_type(L, -2) == LUA_TNUMBER && lua_isinteger(L, -2) != 0 && lua_tointeger(L, -2) >= 1) {
      max_key = std::max(max_key, lua_tointeger(L, -2));
    } else {
      sequence = false;
    }
    lua_pop(L, 1);
  }
  sequence = sequence && count > 0 && static_cast<std::size_t>(max_key) == count;
  if (sequence) {
    if (count > kSandboxMaxArray) {
      err = fmt::format("array of {} elements exceeds the limit of {}", count, kSandboxMaxArray);
      lua_settop(L, top);
      return false;
    }
    out = Json::array();
    for (lua_Integer i = 1; ok && i <= max_key; ++i) {
      lua_rawgeti(L, t, i);
      Json element;
      ok = lua_to_json(L, lua_gettop(L), element, err, depth + 1, budget);
      lua_pop(L, 1);
      if (ok) out.push_back(std::move(element));
    }
    lua_settop(L, top);
    return ok;
  }
  if (count > kSandboxMaxMap) {
    err = fmt::format("map of {} entries exceeds the limit of {}", count, kSandboxMaxMap);
    lua_settop(L, top);
    return false;
  }
  out = Json::object();
  lua_pushnil(L);
  while (ok && lua_next(L, t) != 0) {
    std::string key;
    ok = key_text(L, lua_gettop(L) - 1, key, err);
    if (ok && (key.size() > kSandboxMaxString || !util::is_valid_utf8(key))) {
      err = "a table key is not a valid JSON member name";
      ok = false;
    }
    if (ok) ok = budget.charge(kMemberCost + key.size(), err);
    Json value;
    if (ok) ok = lua_to_json(L, lua_gettop(L), value, err, depth + 1, budget);
    if (ok) out[key] = std::move(value);
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return ok;
}

bool lua_to_json(lua_State* L, int idx, Json& out, std::string& err, int depth,
                 ConvertBudget& budget) {
  if (!budget.charge(kValueCost, err)) return false;
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      out = nullptr;
      return true;
    case LUA_TBOOLEAN:
      out = lua_toboolean(L, idx) != 0;
      return true;
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx) != 0) {
        out = static_cast<std::int64_t>(lua_tointeger(L, idx));
      } else {
        const double d = lua_tonumber(L, idx);
        if (std::isfinite(d)) {
          out = d;
        } else {
          out = nullptr;
        }
      }
      return true;
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      if (n > kSandboxMaxString) {
        err = fmt::format("string of {} bytes exceeds the limit of {}", n, kSandboxMaxString);
        return false;
      }
      if (!budget.charge(n, err)) return false;
      if (!util::is_valid_utf8(std::string_view(s, n))) {
        err = "string is not valid UTF-8";
        return false;
      }
      out = std::string(s, n);
      return true;
    }
    case LUA_TLIGHTUSERDATA:
      if (lua_touserdata(L, idx) == &kNullSentinel) {
        out = nullptr;
        return true;
      }
      break;
    case LUA_TTABLE:
      return table_to_json(L, idx, out, err, depth, budget);
    default:
      break;
  }
  err = fmt::format("a {} value cannot become JSON", lua_typename(L, lua_type(L, idx)));
  return false;
}

// ---------------------------------------------------------------------------------------
// call_tool

// Everything of a call that is C++; the result waits in the run state. False: the text in
// `call_error` is to be raised.
bool perform_call(lua_State* L, RunState& run) {
  try {
    if (Clock::now() > run.deadline) {
      run.call_error = "wall_clock_timeout exceeded before tool call";
      return false;
    }
    const std::size_t before = run.tool_calls.fetch_add(1);
    if (before >= run.max_tool_calls) {
      run.call_error = fmt::format("max_tool_calls limit ({}) exceeded", run.max_tool_calls);
      return false;
    }
    ScriptToolRequest request;
    std::string err;
    ConvertBudget budget;
    if (!lua_to_json(L, 3, request.arguments, err, 0, budget)) {
      run.call_error = "Invalid tool arguments: " + err;
      return false;
    }
    request.server = lua_tostring(L, 1);
    request.tool = lua_tostring(L, 2);
    const auto left = run.context->deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      run.call_error = "Sandbox execution error: wall_clock_timeout exceeded before tool call";
      return false;
    }
    request.timeout = std::min<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left), kScriptCallTimeoutCap);
    if (!run.context->call_tool) {
      run.call_error = "MCP client error: no downstream servers are reachable";
      return false;
    }
    auto output = run.context->call_tool(std::move(request));
    if (!output) {
      run.call_error = output.error().message();
      return false;
    }
    if (Clock::now() > run.deadline) {
      run.call_error = "wall_clock_timeout exceeded during tool call";
      return false;
    }
    Json value = std::move(*output);
    redact::redact_json_value(value);
    if (auto caps = check_json_caps(value); !caps.empty()) {
      run.call_error = "Output serialization error: " + caps;
      return false;
    }
    run.call_output = std::move(value);
    return true;
  } catch (const std::exception& ex) {
    run.call_error = ex.what();
    return false;
  }
}

int sandbox_call_tool(lua_State* L) {
  RunState& run = run_of(L);
  if (lua_gettop(L) != 3 || lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING) {
    return luaL_error(L, "call_tool expects (server: string, tool: string, args)");
  }
  if (!perform_call(L, run)) {
    lua_pushlstring(L, run.call_error.data(), run.call_error.size());
    return lua_error(L);
  }
  lua_pushcfunction(L, push_call_output);
  const int status = lua_pcall(L, 0, 1, 0);
  run.call_output = nullptr;
  if (status != LUA_OK) {
    run.fatal_message = "not enough memory";
    raise_fatal(L, run);
  }
  return 1;
}

// ---------------------------------------------------------------------------------------
// Set-up, in protected mode.

int setup_state(lua_State* L) {
  RunState& run = run_of(L);
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  // Lua seeds its generator from the time in seconds and the state's address: two runs made
  // within one second at the same address would draw the same numbers. Each run draws its own.
  // The caller may give the seed, so that every run of one request draws the same numbers.
  lua_getfield(L, -1, "randomseed");
  if (run.context->random_seed) {
    for (const std::uint64_t seed : *run.context->random_seed) {
      lua_pushinteger(L, static_cast<lua_Integer>(seed));
    }
  } else {
    std::random_device entropy;
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t seed = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
      lua_pushinteger(L, static_cast<lua_Integer>(seed));
    }
  }
  lua_call(L, 2, 0);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  lua_settop(L, 0);

  // Registry tables: proxy -> data, the array marks and the tables' key orders, all
  // weak-keyed.
  for (const void* key :
       {static_cast<const void*>(&kProxyDataKey), static_cast<const void*>(&kArrayMarkKey),
        static_cast<const void*>(&kKeyOrderKey)}) {
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
  }

  lua_pushglobaltable(L);
  const int g = lua_gettop(L);
  for (const char* name : {"dofile", "loadfile", "load", "rawset", "collectgarbage"}) {
    lua_pushnil(L);
    lua_setfield(L, g, name);
  }
  lua_pushcfunction(L, sandbox_print);
  lua_setfield(L, g, "print");
  lua_pushcfunction(L, sandbox_require);
  lua_setfield(L, g, "require");
  lua_pushcfunction(L, sandbox_pcall);
  lua_setfield(L, g, "pcall");
  lua_pushcfunction(L, sandbox_xpcall);
  lua_setfield(L, g, "xpcall");
  lua_pushcfunction(L, sandbox_call_tool);
  lua_setfield(L, g, "call_tool");
  lua_pushcfunction(L, sandbox_next);
  lua_setfield(L, g, "next");
  lua_pushcfunction(L, sandbox_pairs);
  lua_setfield(L, g, "pairs");
  lua_getfield(L, g, "setmetatable");
  lua_pushcclosure(L, sandbox_setmetatable, 1);
  lua_setfield(L, g, "setmetatable");
  lua_getfield(L, g, LUA_STRLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  install_pattern_functions(L, lua_gettop(L), deadline_check);
  lua_getfield(L, -1, "rep");
  lua_pushcclosure(L, sandbox_string_rep, 1);
  lua_setfield(L, -2, "rep");
  lua_pop(L, 1);
  lua_getfield(L, g, LUA_TABLIBNAME);
  lua_getfield(L, -1, "move");
  lua_pushcclosure(L, sandbox_table_move, 1);
  lua_setfield(L, -2, "move");
  lua_pop(L, 1);

  // The constants `input` and `null` live behind the globals' metatable.
  lua_createtable(L, 0, 2);
  const int constants = lua_gettop(L);
  push_json(L, *run.pending_input, false, true);
  lua_setfield(L, constants, "input");
  lua_pushlightuserdata(L, const_cast<char*>(&kNullSentinel));
  lua_setfield(L, constants, "null");
  lua_pushvalue(L, constants);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kConstantsKey);
  lua_createtable(L, 0, 3);
  lua_pushvalue(L, constants);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, globals_newindex);
  lua_setfield(L, -2, "__newindex");
  lua_pushliteral(L, "locked");
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, g);
  lua_settop(L, 0);
  return 0;
}

// The text of an error object left by a failed protected call, read without raising.
std::string error_text(lua_State* L) {
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      return std::string(s, n);
    }
    case LUA_TNUMBER:
      if (lua_isinteger(L, -1) != 0) {
        return fmt::format("{}", static_cast<long long>(lua_tointeger(L, -1)));
      }
      return fmt::format("{}", static_cast<double>(lua_tonumber(L, -1)));
    default:
      return fmt::format("(error object is a {} value)", luaL_typename(L, -1));
  }
}

struct LuaCloser {
  RunState* run;
  void operator()(lua_State* L) const {
    // Finalizers the script left behind stop at their first instruction.
    run->closing = true;
    lua_sethook(L, sandbox_hook, LUA_MASKCOUNT, 1);
    lua_close(L);
  }
};

std::uint64_t elapsed_ms(Clock::time_point started) {
  const auto d = Clock::now() - started;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<SandboxOutcome> run_script_sandbox(std::string_view script, Json input,
                                          const SandboxLimits& limits, ScriptCallContext context) {
  const auto started = Clock::now();
  auto run = std::make_unique<RunState>();
  run->deadline = started + std::chrono::duration_cast<Clock::duration>(limits.wall_clock_timeout);
  run->max_operations = limits.max_operations;
  run->max_call_levels = limits.max_call_levels;
  run->max_tool_calls = limits.max_tool_calls;
  run->context = std::make_shared<const ScriptCallContext>(std::move(context));

  if (auto caps = check_json_caps(input); !caps.empty()) {
    return fail(CoreError::sandbox("Failed to bind input into sandbox scope: " + caps));
  }
  std::unique_ptr<lua_State, LuaCloser> state(lua_newstate(capped_alloc, run.get()),
                                              LuaCloser{run.get()});
  if (!state) return fail(CoreError::sandbox("not enough memory"));
  lua_State* L = state.get();
  lua_setwarnf(L, nullptr, nullptr);

  run->pending_input = &input;
  lua_pushcfunction(L, setup_state);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    return fail(CoreError::sandbox("Failed to bind input into sandbox scope: " + error_text(L)));
  }
  run->pending_input = nullptr;

  // An expression is its own value; anything else is compiled as written.
  const std::string as_expression = "return " + std::string(script);
  if (luaL_loadbufferx(L, as_expression.data(), as_expression.size(), "=script", "t") != LUA_OK) {
    lua_pop(L, 1);
    if (luaL_loadbufferx(L, script.data(), script.size(), "=script", "t") != LUA_OK) {
      return fail(CoreError::sandbox(error_text(L)));
    }
  }
  lua_sethook(L, sandbox_hook, LUA_MASKCOUNT | LUA_MASKCALL, kHookStep);
  const int status = lua_pcall(L, 0, 1, 0);
  lua_sethook(L, nullptr, 0, 0);
  if (status != LUA_OK) {
    if (run->fatal) return fail(CoreError::sandbox(run->fatal_message));
    return fail(CoreError::sandbox(status == LUA_ERRMEM ? "not enough memory" : error_text(L)));
  }

  SandboxOutcome outcome;
  std::string err;
  ConvertBudget budget;
  if (!lua_to_json(L, lua_gettop(L), outcome.output, err, 0, budget)) {
    return fail(CoreError::sandbox("Failed to convert sandbox result to JSON: " + err));
  }
  redact::redact_json_value(outcome.output);
  outcome.tool_calls_used = std::min(run->tool_calls.load(), run->max_tool_calls);
  state.reset();
  outcome.elapsed_ms = elapsed_ms(started);
  return outcome;
}

}  // namespace zorv::code_mode
