#pragma once

struct lua_State;

// The string library's pattern functions for the script sandbox. Lua's own matcher runs in C
// with no hook, so a pattern that backtracks for ever would hold its thread long after the
// run's deadline; these versions match the same patterns but call a check of ours every few
// thousand steps, which ends the run once its deadline has passed.
namespace zorv::code_mode {

// Replaces `find`, `match`, `gmatch` and `gsub` of the string table at `string_table` (an
// absolute stack index). `check` is called with no arguments during long matches; it returns
// normally or raises the error that ends the run.
void install_pattern_functions(lua_State* L, int string_table, int (*check)(lua_State*));

}  // namespace zorv::code_mode
