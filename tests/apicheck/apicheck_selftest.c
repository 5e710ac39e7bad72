/* The self-test of the API-check Lua (scripts/apicheck-test.sh): C functions
 * that use up the room a C function is granted (LUA_MINSTACK slots, called
 * with no arguments) and then push once more. Under the API-check
 * interpreter each *_past function must abort; under Debian's lua5.1, which
 * checks nothing, each must return (the push lands in the stack's spare
 * slots). The others stay inside the room and must pass under both: they
 * show that the checks do not fire at the boundary.
 *
 *   require "apicheck_selftest"   -> a table of the functions below
 */
#include "lua.h"
#include "lauxlib.h"

/* The room of a C function called with no arguments, filled. */
static void fill(lua_State *L, int leave) {
  int i;
  luaL_argcheck(L, lua_gettop(L) == 0, 1, "called with no arguments");
  for (i = 0; i < LUA_MINSTACK - leave; i++) lua_pushboolean(L, 1);
}

/* Every granted slot, and not one more. */
static int room_filled(lua_State *L) {
  fill(L, 0);
  return 0;
}

/* (a) a push that api_incr_top checks. */
static int pushnil_past(lua_State *L) {
  fill(L, 0);
  lua_pushnil(L);
  return 0;
}

/* (b) a formatted string, checked only by tests/apicheck/lapi-pushfstring-check.patch. */
static int pushfstring_past(lua_State *L) {
  fill(L, 0);
  lua_pushfstring(L, "%s %d", "past the room", 1);
  return 0;
}

/* luaL_error from a full frame: luaL_where pushes the position with
 * lua_pushfstring (the caller is a Lua function with a line). */
static int error_past(lua_State *L) {
  fill(L, 0);
  return luaL_error(L, "raised past the room");
}

/* The last slot taken by a format of many pieces: the pieces are Lua's own
 * business (luaO_pushvfstring grows the stack for them), the result fits. */
static int pushfstring_last_slot(lua_State *L) {
  fill(L, 1);
  lua_pushfstring(L, "%s:%d: %s %s %s", "a", 1, "b", "c", "d");
  return 0;
}

/* More results than pcall's frame has room for, the room asked for with
 * lua_checkstack: right, and under pcall it must pass (Lua 5.1's pcall
 * pushes its status past them: tests/apicheck/lbaselib-pcall-room.patch). */
static int many_results(lua_State *L) {
  int i;
  luaL_checkstack(L, 100, "many_results");
  for (i = 0; i < 100; i++) lua_pushinteger(L, i);
  return 100;
}

static const luaL_Reg functions[] = {
  {"room_filled", room_filled},
  {"pushnil_past", pushnil_past},
  {"pushfstring_past", pushfstring_past},
  {"error_past", error_past},
  {"pushfstring_last_slot", pushfstring_last_slot},
  {"many_results", many_results},
  {NULL, NULL}
};

int luaopen_apicheck_selftest(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, NULL, functions);
  return 1;
}
