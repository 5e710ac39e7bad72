/*
 * An outside host that links Tolvane's static library in and registers
 * luaopen_Tolvane in package.preload: no Tolvane.so, and package.cpath is
 * empty, so require can only find the linked-in module. A graph with a
 * cycle and a shared part goes through the marshal stream and comes back
 * whole. C99, linked by the C compiler: the library needs no C++ run-time.
 */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <stdio.h>
#include <tolvane.h>

int main(void) {
    lua_State *L = luaL_newstate();
    if (L == NULL) return 1;
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "cpath");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, luaopen_Tolvane);
    lua_setfield(L, -2, "Tolvane");
    lua_pop(L, 2);
    const char *script =
        "local T = require 'Tolvane' "
        "assert(T == Tolvane, 'the global and the module are one table') "
        "local shared = {1, 2, 3} "
        "local graph = {a = shared, b = shared} graph.self = graph "
        "local copy = T.mar_decode(T.mar_encode(graph)) "
        "assert(copy.self == copy and copy.a == copy.b and copy.a ~= shared and #copy.a == 3, 'the graph came back') "
        "local clone = T.mar_clone(graph) "
        "assert(clone.self == clone and clone.a == clone.b, 'the clone kept its shape') "
        "return #T.mar_encode(graph)";
    if (luaL_loadstring(L, script) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        fprintf(stderr, "static host: %s\n", lua_tostring(L, -1));
        lua_close(L);
        return 1;
    }
    printf("static host: Tolvane %s linked in, a graph with a cycle through a marshal string of %d bytes\n",
           TOLVANE_VERSION, (int)lua_tointeger(L, -1));
    lua_close(L);
    return 0;
}
