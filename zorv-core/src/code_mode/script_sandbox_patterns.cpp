/*
 * Matches patterns by backtracking over raw byte pointers and offers the result as Lua C
 * functions. An entry point reads its arguments, fills a Matcher through prepare, then calls
 * restart and do_match for one start position after another. do_match walks the pattern and
 * recurses through the expansion and capture helpers; it returns the end of the match or nullptr,
 * and a capture helper undoes its change when the rest of the pattern fails. The captures left in
 * the Matcher are then pushed or substituted. Upvalue 1 of each function that matches must be the
 * check that tick calls.
 */
#include "code_mode/script_sandbox_patterns.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <lua.hpp>

// Lua's pattern language as its manual defines it (classes, sets, the four repetitions,
// anchors, captures, back-references, %b and %f), with the same results and error texts as
// the string library, so scripts see no difference. Errors unwind with longjmp: nothing here
// owns memory outside Lua's (results are built in luaL_Buffer).
namespace zorv::code_mode {

namespace {

constexpr int kMaxCaptures = 32;             // as the string library allows
constexpr int kMaxMatchDepth = 200;          // recursion of the matcher ("pattern too complex")
constexpr std::uint32_t kCheckEvery = 4096;  // matcher steps between two checks
// Both markers are negative, so a real length, which is 0 for an empty capture, cannot be mistaken
// for one.
constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;
constexpr char kEsc = '%';
// Decides only whether find may use a plain search. A ']' is not listed because outside a set it
// is an ordinary byte.
constexpr const char* kSpecials = "^$*+?.([%-";

struct Capture {
  const char* init;
  std::ptrdiff_t len;
};

// Holds raw pointers into Lua strings, so those strings must stay reachable while it is in use: on
// the stack for find, match and gsub, as upvalues for gmatch. level counts the captures opened so
// far, and depth is the recursion still allowed.
struct Matcher {
  lua_State* L;
  const char* src_init;
  const char* src_end;
  const char* p_end;
  int level;
  int depth;
  std::uint32_t steps;
  Capture capture[kMaxCaptures];
};

// The ctype functions take unsigned char values, so a byte above 127 must not reach them as a
// negative char.
unsigned char uc(char c) {
  return static_cast<unsigned char>(c);
}

// One matcher step; every kCheckEvery steps the installed check runs (it may end the run).
void tick(Matcher& m) {
  // The counter may wrap: 4096 divides 2^32, so the rhythm survives the overflow.
  if (++m.steps % kCheckEvery != 0) return;
  lua_pushvalue(m.L, lua_upvalueindex(1));
  // Asking for no results leaves the stack as it was; gsub needs that, because its luaL_Buffer
  // expects the stack top unchanged between operations.
  lua_call(m.L, 0, 0);
}

// The pattern byte at p, or NUL past its end (where Lua reads the string's terminator).
char at(const Matcher& m, const char* p) {
  return p < m.p_end ? *p : '\0';
}

// Returns the position just past one single-character item, where a repetition sign would stand:
// for [a-c]+ that is the '+'. It also raises the errors for a cut-off item, so single_match and
// match_set can read the item without checking p_end.
const char* class_end(Matcher& m, const char* p) {
  const char c = *p++;
  if (c == kEsc) {
    if (p >= m.p_end) luaL_error(m.L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c == '[') {
    if (at(m, p) == '^') ++p;
    // The first byte of a set is a member even when it is ']'.
    do {
      if (p >= m.p_end) luaL_error(m.L, "malformed pattern (missing ']')");
      const char cc = *p++;
      // An escaped byte is stepped over, so in [%]] the first ']' does not close the set.
      if (cc == kEsc && p < m.p_end) ++p;
    } while (at(m, p) != ']');
    return p + 1;
  }
  return p;
}

// Tests byte c against the letter after '%'. An upper-case letter inverts the class: for %D and
// '7', isdigit holds and the result is flipped to false.
bool match_class(int c, int cl) {
  bool res = false;
  switch (std::tolower(cl)) {
    case 'a':
      res = std::isalpha(c) != 0;
      break;
    case 'c':
      res = std::iscntrl(c) != 0;
      break;
    case 'd':
      res = std::isdigit(c) != 0;
      break;
    case 'g':
      res = std::isgraph(c) != 0;
      break;
    case 'l':
      res = std::islower(c) != 0;
      break;
    case 'p':
      res = std::ispunct(c) != 0;
      break;
    case 's':
      res = std::isspace(c) != 0;
      break;
    case 'u':
      res = std::isupper(c) != 0;
      break;
    case 'w':
      res = std::isalnum(c) != 0;
      break;
    case 'x':
      res = std::isxdigit(c) != 0;
      break;
    default:
      // Any other byte stands for itself. Returning here skips the inversion, which would
      // otherwise make an escaped upper-case letter match everything but itself.
      return cl == c;
  }
  return std::isupper(cl) != 0 ? !res : res;
}

// p points at '[', ec at the set's closing ']'.
bool match_set(int c, const char* p, const char* ec) {
  // The answer for a hit; falling out of the loop returns its opposite. A leading '^' swaps the
  // two, so [^0-9] gives false for '5' and true for 'x'.
  bool member = true;
  if (p[1] == '^') {
    member = false;
    ++p;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      ++p;
      if (match_class(c, uc(*p))) return member;
    } else if (p + 2 < ec && p[1] == '-') {
      // A '-' forms a range only with another byte between it and the closing bracket; in [a-] it
      // is a plain member.
      p += 2;
      if (uc(p[-2]) <= c && c <= uc(*p)) return member;
    } else if (uc(*p) == c) {
      return member;
    }
  }
  return !member;
}

// Tests one subject byte without moving s. At the subject's end nothing matches, not even '.'. ep
// comes from class_end, so for a set ep - 1 is the closing ']'.
bool single_match(const Matcher& m, const char* s, const char* p, const char* ep) {
  if (s >= m.src_end) return false;
  const int c = uc(*s);
  switch (*p) {
    case '.':
      return true;
    case kEsc:
      return match_class(c, uc(p[1]));
    case '[':
      return match_set(c, p, ep - 1);
    default:
      return uc(*p) == c;
  }
}

const char* do_match(Matcher& m, const char* s, const char* p);

// Counts nesting from the opening byte: %b() on (a(b)c) goes 1, 2, 1, 0 and returns the position
// after the last ')'. The closing byte is tested first, so when both delimiters are the same the
// second one ends the match.
const char* match_balance(Matcher& m, const char* s, const char* p) {
  if (p + 1 >= m.p_end) luaL_error(m.L, "malformed pattern (missing arguments to '%%b')");
  if (s >= m.src_end || *s != *p) return nullptr;
  const char open = *p;
  const char close = p[1];
  int depth = 1;
  while (++s < m.src_end) {
    tick(m);
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      ++depth;
    }
  }
  return nullptr;
}

// Takes the longest run of the item, then gives back one byte at a time until the rest of the
// pattern, from ep + 1, matches. For a*ab on aaab it takes three bytes, fails on the rest, and
// succeeds with two.
const char* max_expand(Matcher& m, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;
  while (single_match(m, s + i, p, ep)) {
    tick(m);
    ++i;
  }
  for (; i >= 0; --i) {
    if (const char* res = do_match(m, s + i, ep + 1)) return res;
  }
  return nullptr;
}

// Tries the rest of the pattern first and takes another byte only when that fails, so the shortest
// run wins: <.-> on <a><b> stops after <a>.
const char* min_expand(Matcher& m, const char* s, const char* p, const char* ep) {
  for (;;) {
    if (const char* res = do_match(m, s, ep + 1)) return res;
    if (!single_match(m, s, p, ep)) return nullptr;
    ++s;
  }
}

// Records the capture before matching the rest, since the rest may close it or refer back to it.
// On failure the level drops again, so another branch can reuse the slot.
const char* start_capture(Matcher& m, const char* s, const char* p, std::ptrdiff_t what) {
  if (m.level >= kMaxCaptures) luaL_error(m.L, "too many captures");
  m.capture[m.level] = Capture{s, what};
  ++m.level;
  const char* res = do_match(m, s, p);
  if (res == nullptr) --m.level;
  return res;
}

// Searches from the newest capture down, so a ')' closes the innermost open one.
int capture_to_close(Matcher& m) {
  for (int level = m.level - 1; level >= 0; --level) {
    if (m.capture[level].len == kCapUnfinished) return level;
  }
  return luaL_error(m.L, "invalid pattern capture");
}

const char* end_capture(Matcher& m, const char* s, const char* p) {
  const int l = capture_to_close(m);
  m.capture[l].len = s - m.capture[l].init;
  const char* res = do_match(m, s, p);
  // Reopens the capture, because an earlier branch may reach this ')' again at another subject
  // position.
  if (res == nullptr) m.capture[l].len = kCapUnfinished;
  return res;
}

// Turns the digit of a back-reference into an index, '1' becoming 0. %0 and a capture that is
// still open are errors.
int check_capture(Matcher& m, int l) {
  l -= '1';
  if (l < 0 || l >= m.level || m.capture[l].len == kCapUnfinished) {
    return luaL_error(m.L, "invalid capture index %%%d", l + 1);
  }
  return l;
}

const char* match_capture(Matcher& m, const char* s, int l) {
  l = check_capture(m, l);
  const std::ptrdiff_t len = m.capture[l].len;
  // A position capture has a negative length and so never matches as a back-reference.
  if (len >= 0 && m.src_end - s >= len && std::memcmp(m.capture[l].init, s, len) == 0) {
    return s + len;
  }
  return nullptr;
}

// Items without alternatives advance in the loop; recursion happens only where the matcher may
// have to come back. That keeps a long pattern of plain bytes at one level of depth.
const char* do_match(Matcher& m, const char* s, const char* p) {
  if (m.depth-- == 0) luaL_error(m.L, "pattern too complex");
  tick(m);
  for (;;) {
    if (p == m.p_end) break;
    if (*p == '(') {
      s = at(m, p + 1) == ')' ? start_capture(m, s, p + 2, kCapPosition)
                              : start_capture(m, s, p + 1, kCapUnfinished);
      break;
    }
    if (*p == ')') {
      s = end_capture(m, s, p + 1);
      break;
    }
    // Only a final '$' anchors; elsewhere it is matched as an ordinary byte below.
    if (*p == '$' && p + 1 == m.p_end) {
      if (s != m.src_end) s = nullptr;
      break;
    }
    if (*p == kEsc && at(m, p + 1) == 'b') {
      s = match_balance(m, s, p + 2);
      if (s == nullptr) break;
      // Steps over '%b' and its two delimiters.
      p += 4;
      continue;
    }
    if (*p == kEsc && at(m, p + 1) == 'f') {
      p += 2;
      if (at(m, p) != '[') luaL_error(m.L, "missing '[' after '%%f' in pattern");
      const char* ep = class_end(m, p);
      // Both ends of the subject count as NUL, so %f[%w] can match before a word at the very start
      // and %f[%W] after one at the very end. No subject byte is consumed.
      const char prev = s == m.src_init ? '\0' : s[-1];
      const char here = s < m.src_end ? *s : '\0';
      if (!match_set(uc(prev), p, ep - 1) && match_set(uc(here), p, ep - 1)) {
        p = ep;
        continue;
      }
      s = nullptr;
      break;
    }
    if (*p == kEsc && std::isdigit(uc(at(m, p + 1))) != 0) {
      s = match_capture(m, s, uc(p[1]));
      if (s == nullptr) break;
      p += 2;
      continue;
    }
    const char* ep = class_end(m, p);
    const char rep = at(m, ep);
    if (!single_match(m, s, p, ep)) {
      // Zero occurrences satisfy these three signs, so matching goes on after the sign with s
      // unmoved. A '+' or no sign makes the branch fail.
      if (rep == '*' || rep == '?' || rep == '-') {
        p = ep + 1;
        continue;
      }
      s = nullptr;
      break;
    }
    if (rep == '?') {
      // Tries with the byte taken first; if the rest fails, the loop continues as if the item were
      // absent.
      if (const char* res = do_match(m, s + 1, ep + 1)) {
        s = res;
        break;
      }
      p = ep + 1;
      continue;
    }
    if (rep == '+') {
      // The byte just tested is the required one, so the expansion starts after it and may add
      // none.
      s = max_expand(m, s + 1, p, ep);
      break;
    }
    if (rep == '*') {
      s = max_expand(m, s, p, ep);
      break;
    }
    if (rep == '-') {
      s = min_expand(m, s, p, ep);
      break;
    }
    ++s;
    p = ep;
  }
  // Gives the level back on success and on failure alike. Errors skip this, and the next restart
  // resets the count.
  ++m.depth;
  return s;
}

void prepare(Matcher& m, lua_State* L, const char* s, std::size_t ls, const char* p,
             std::size_t lp) {
  m.L = L;
  m.src_init = s;
  m.src_end = s + ls;
  m.p_end = p + lp;
  m.steps = 0;
  m.level = 0;
  m.depth = kMaxMatchDepth;
}

// Run before each attempt, so captures of a failed start do not leak into the next. steps is left
// alone: many short attempts still add up to a check.
void restart(Matcher& m) {
  m.level = 0;
  m.depth = kMaxMatchDepth;
}

// Index 0 without captures means the whole match, so %1 in a gsub replacement works for a pattern
// that has none.
void push_onecapture(Matcher& m, int i, const char* s, const char* e) {
  if (i >= m.level) {
    if (i != 0) luaL_error(m.L, "invalid capture index %%%d", i + 1);
    lua_pushlstring(m.L, s, static_cast<std::size_t>(e - s));  // the whole match
    return;
  }
  const Capture& c = m.capture[i];
  if (c.len == kCapUnfinished) luaL_error(m.L, "unfinished capture");
  if (c.len == kCapPosition) {
    lua_pushinteger(m.L, (c.init - m.src_init) + 1);
  } else {
    lua_pushlstring(m.L, c.init, static_cast<std::size_t>(c.len));
  }
}

int push_captures(Matcher& m, const char* s, const char* e) {
  const int n = (m.level == 0 && s != nullptr) ? 1 : m.level;
  // Up to 32 captures can exceed the stack slots Lua guarantees a C function.
  luaL_checkstack(m.L, n, "too many captures");
  for (int i = 0; i < n; ++i) push_onecapture(m, i, s, e);
  return n;
}

// A 1-based start position, negative counting from the end, clipped to 1.
std::size_t start_position(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  // The unsigned sum wraps back into range: length 5 and position -2 give 4.
  return len + static_cast<std::size_t>(pos) + 1;
}

bool has_specials(const char* p, std::size_t l) {
  for (std::size_t i = 0; i < l; ++i) {
    // strchr also finds the terminator, so a NUL in the pattern has to be excluded first.
    if (p[i] != '\0' && std::strchr(kSpecials, p[i]) != nullptr) return true;
  }
  return false;
}

const char* find_plain(const char* s, std::size_t ls, const char* p, std::size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  for (std::size_t i = 0; i + lp <= ls; ++i) {
    if (s[i] == p[0] && std::memcmp(s + i, p, lp) == 0) return s + i;
  }
  return nullptr;
}

int find_or_match(lua_State* L, bool find) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  // A start just past the last byte is still allowed, as an empty pattern matches there.
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) != 0 || !has_specials(p, lp))) {
    if (const char* hit = find_plain(s + init, ls - init, p, lp)) {
      // Positions are 1-based and inclusive: "o w" in "hello world" is hit at offset 4 and gives 5
      // and 7.
      lua_pushinteger(L, (hit - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((hit - s) + lp));
      return 2;
    }
  } else {
    Matcher m;
    const bool anchor = lp > 0 && *p == '^';
    if (anchor) {
      ++p;
      --lp;
    }
    // The matcher gets the whole subject, not the part from init, so %f sees the byte before the
    // start and position captures count from the real beginning.
    prepare(m, L, s, ls, p, lp);
    const char* s1 = s + init;
    // The subject's end is tried as a start too; an anchored pattern gets one attempt.
    do {
      restart(m);
      if (const char* e = do_match(m, s1, p)) {
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          lua_pushinteger(L, e - s);
          return push_captures(m, nullptr, nullptr) + 2;
        }
        return push_captures(m, s1, e);
      }
    } while (s1++ < m.src_end && !anchor);
  }
  luaL_pushfail(L);
  return 1;
}

int pattern_find(lua_State* L) {
  return find_or_match(L, true);
}

int pattern_match(lua_State* L) {
  return find_or_match(L, false);
}

struct GmatchState {
  const char* src;
  const char* p;
  const char* lastmatch;
  Matcher m;
};

int gmatch_next(lua_State* L) {
  auto* gm = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(4)));
  // The iterator may be called from another coroutine than the one that created it, so the state
  // is refreshed on each call.
  gm->m.L = L;
  for (const char* src = gm->src; src <= gm->m.src_end; ++src) {
    restart(gm->m);
    const char* e = do_match(gm->m, src, gm->p);
    // Refuses an empty match that ends where the last one did. With %w* on "ab cd" this yields
    // "ab" and "cd" without an empty string after each.
    if (e != nullptr && e != gm->lastmatch) {
      gm->src = gm->lastmatch = e;
      return push_captures(gm->m, src, e);
    }
  }
  return 0;
}

int pattern_gmatch(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) init = ls + 1;  // starts past the end: no match
  // Drops the optional arguments so that exactly the subject and pattern lie below the state.
  lua_settop(L, 2);
  auto* gm = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  prepare(gm->m, L, s, ls, p, lp);
  gm->src = s + init;
  gm->p = p;
  gm->lastmatch = nullptr;
  // The iterator's upvalues: the check first, as tick() expects, then the subject and the
  // pattern (kept alive for the state's pointers) and the state.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_pushcclosure(L, gmatch_next, 4);
  return 1;
}

void add_replacement_string(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = m.L;
  std::size_t l = 0;
  // Converts a number in place at index 3, which keeps the text alive while news points into it.
  const char* news = lua_tolstring(L, 3, &l);
  const char* end = news + l;
  const char* p = nullptr;
  while ((p = static_cast<const char*>(std::memchr(news, kEsc, end - news))) != nullptr) {
    luaL_addlstring(b, news, p - news);
    ++p;
    const char c = p < end ? *p : '\0';
    if (c == kEsc) {
      luaL_addchar(b, c);
    } else if (std::isdigit(uc(c)) != 0) {
      if (c == '0') {
        luaL_addlstring(b, s, e - s);
      } else {
        push_onecapture(m, c - '1', s, e);
        // A position capture is an integer, so it is turned into text before it joins the buffer.
        luaL_tolstring(L, -1, nullptr);
        lua_remove(L, -2);
        luaL_addvalue(b);
      }
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
    }
    news = p + 1;
  }
  luaL_addlstring(b, news, end - news);
}

// False when the match is kept as it was (a false or nil replacement).
bool add_value(Matcher& m, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = m.L;
  if (tr == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    const int n = push_captures(m, s, e);
    lua_call(L, n, 1);
  } else if (tr == LUA_TTABLE) {
    push_onecapture(m, 0, s, e);
    lua_gettable(L, 3);
  } else {
    add_replacement_string(m, b, s, e);
    return true;
  }
  if (lua_toboolean(L, -1) == 0) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, e - s);
    return false;
  }
  if (lua_isstring(L, -1) == 0) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
  return true;
}

int pattern_gsub(lua_State* L) {
  std::size_t srcl = 0;
  std::size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastmatch = nullptr;
  const int tr = lua_type(L, 3);
  // The default limit is one match per start position, the subject's end included.
  const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  luaL_argexpected(
      L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
      "string/function/table");
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  Matcher m;
  prepare(m, L, src, srcl, p, lp);
  lua_Integer n = 0;
  bool changed = false;
  while (n < max_s) {
    restart(m);
    const char* e = do_match(m, src, p);
    if (e != nullptr && e != lastmatch) {
      ++n;
      // add_value stands on the left so that it runs for every match; the other order would skip
      // it once changed is true.
      changed = add_value(m, &b, src, e, tr) || changed;
      src = lastmatch = e;
    } else if (src < m.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // With nothing replaced the original string is returned, while n still counts the matches.
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, m.src_end - src);
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void install_pattern_functions(lua_State* L, int string_table, int (*check)(lua_State*)) {
  const struct {
    const char* name;
    lua_CFunction fn;
  } functions[] = {{"find", pattern_find},
                   {"match", pattern_match},
                   {"gmatch", pattern_gmatch},
                   {"gsub", pattern_gsub}};
  for (const auto& f : functions) {
    // Each closure gets its own upvalue 1. These pushes move the top, which is why string_table
    // must not be a relative index.
    lua_pushcfunction(L, check);
    lua_pushcclosure(L, f.fn, 1);
    lua_setfield(L, string_table, f.name);
  }
}

}  // namespace zorv::code_mode
