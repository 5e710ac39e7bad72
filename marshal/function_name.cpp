// The name of a C function for the message that refuses it: Lua 5.1 gives
// none for a function met as a value, so it is looked for where scripts find
// such functions, the tables of package.loaded. Runs only on that error path.
#include "function_name.hpp"

#include <cstdio>
#include <cstring>

namespace {

// The loaded module tables, the module's name, a key and a value while they
// are walked.
constexpr int MAR_NAME_SEARCH_SLOTS = 6;

// Keeps `module.key` (or `key` for the globals) when it sorts before what is
// kept, so that the name does not depend on the order of a traversal.
void mar_keep_name(char *name, size_t size, const char *module, const char *key) {
    char candidate[MAR_FUNCTION_NAME_BYTES];
    if (std::strcmp(module, "_G") == 0)
        std::snprintf(candidate, sizeof candidate, "%s", key);
    else
        std::snprintf(candidate, sizeof candidate, "%s.%s", module, key);
    // A global wins over a module field, then the shorter, then the first in order.
    bool global = std::strchr(candidate, '.') == nullptr, kept_global = std::strchr(name, '.') == nullptr;
    size_t length = std::strlen(candidate), kept_length = std::strlen(name);
    bool better = name[0] == '?' || (global && !kept_global) ||
                  (global == kept_global && (length < kept_length ||
                                             (length == kept_length && std::strcmp(candidate, name) < 0)));
    if (better) std::snprintf(name, size, "%s", candidate);
}

}  // namespace

void mar_c_function_name(lua_State *L, int index, char *name, size_t size) {
    std::snprintf(name, size, "?");
    if (index < 0) index = lua_gettop(L) + index + 1;
    if (!lua_checkstack(L, MAR_NAME_SEARCH_SLOTS)) return;
    int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    if (lua_type(L, -1) != LUA_TTABLE) {
        lua_settop(L, top);
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, top + 1) != 0) {
        // A module's name at top + 2, its table at top + 3.
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
            lua_pushnil(L);
            while (lua_next(L, top + 3) != 0) {
                if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, index))
                    mar_keep_name(name, size, lua_tostring(L, top + 2), lua_tostring(L, -2));
                lua_settop(L, -2);
            }
        }
        lua_settop(L, top + 2);
    }
    lua_settop(L, top);
}
