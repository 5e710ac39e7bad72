/*
 * An outside host that loads the installed Tolvane.so through require, as an
 * application does: one Lua state packs values and hands the host a flat
 * buffer, the host checks the bytes it "received" with tolvane.h's helpers,
 * and a second state decodes them. C99, and C++ through module_host.cpp.
 *
 * TOLVANE_MODULE_DIR is the folder of Tolvane.so as the package files give
 * it (CMake: the folder of Tolvane::module; pkg-config: INSTALL_CMOD); it is
 * the only entry of package.cpath, so nothing else can answer require.
 */
#ifdef __cplusplus
#include <lua.hpp>
#else
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tolvane.h>

#ifndef TOLVANE_MODULE_DIR
#error "TOLVANE_MODULE_DIR: the folder of Tolvane.so"
#endif

/* A state whose require finds Tolvane.so in TOLVANE_MODULE_DIR alone. */
static lua_State *new_state(void) {
    lua_State *L = luaL_newstate();
    if (L == NULL) return NULL;
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, TOLVANE_MODULE_DIR "/?.so");
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
    return L;
}

static int run(lua_State *L, const char *chunk, int nargs, int nresults) {
    if (luaL_loadstring(L, chunk) != 0) {
        fprintf(stderr, "module host: %s\n", lua_tostring(L, -1));
        return 0;
    }
    if (nargs > 0) lua_insert(L, -nargs - 1);
    if (lua_pcall(L, nargs, nresults, 0) != 0) {
        fprintf(stderr, "module host: %s\n", lua_tostring(L, -1));
        return 0;
    }
    return 1;
}

int main(void) {
    lua_State *sender = new_state();
    lua_State *receiver = new_state();
    void *flat, *received;
    size_t length;
    int ok;
    if (sender == NULL || receiver == NULL) return 1;

    /* The chain is unpacked once flattened: a chain nobody unpacks is never freed. */
    if (!run(sender, "local T = require 'Tolvane' "
                     "local chain = T.pack(1, 'two', {3, x = 4}) "
                     "local flat, length = T.serialize(chain) "
                     "T.unpack(chain) "
                     "return flat, length", 0, 2))
        return 1;
    flat = lua_touserdata(sender, -2);
    length = (size_t)lua_tointeger(sender, -1);
    lua_pop(sender, 2);

    /* What a socket would deliver, into a buffer of the receiver's own. */
    received = malloc(length);
    if (received == NULL) return 1;
    memcpy(received, flat, length);
    tolvane_flat_free(flat);
    if (!tolvane_flat_is_whole(received, length) || tolvane_flat_is_whole(received, length - 1)) {
        fprintf(stderr, "module host: a whole flat buffer of %lu bytes is not told from a cut one\n",
                (unsigned long)length);
        return 1;
    }

    lua_pushlightuserdata(receiver, received);
    ok = run(receiver, "local T = require 'Tolvane' "
                       "local n, s, t = T.deserialize(...) "
                       "assert(n == 1 and s == 'two' and t[1] == 3 and t.x == 4, 'the values came back') "
                       "return s", 1, 1);
    free(received);
    if (!ok) return 1;
    printf("module host: Tolvane %s loaded from %s, a flat buffer of %lu bytes decoded in another state (%s)\n",
           TOLVANE_VERSION, TOLVANE_MODULE_DIR, (unsigned long)length, lua_tostring(receiver, -1));
    lua_close(sender);
    lua_close(receiver);
    return 0;
}
