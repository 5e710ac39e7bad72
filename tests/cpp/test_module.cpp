/*
 * Checks that the Lua module table is the same object as a global and in package.loaded, holds
 * exactly the expected functions, and is refilled in place when opened again.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host.hpp"

using tlvtest::LuaHost;

namespace {

std::set<std::string> table_keys(lua_State *L, int index) {
    std::set<std::string> keys;
    // Made absolute because the pushed nil key would shift a negative index: -1 with two values
    // becomes 2.
    if (index < 0) index = lua_gettop(L) + index + 1;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        EXPECT_EQ(lua_type(L, -1), LUA_TFUNCTION);
        keys.insert(lua_tostring(L, -2));
        // Drops the value but keeps the key, which lua_next needs to continue.
        lua_pop(L, 1);
    }
    return keys;
}

const std::set<std::string> nine = {"pack",        "unpack", "append",     "serialize", "deserialize",
                                    "dump",        "mar_encode", "mar_decode", "mar_clone"};

}  // namespace

TEST(Module, RegistersExactlyTheNineFunctionsAsGlobalAndLoaded) {
    LuaHost host;
    ASSERT_EQ(host.run("return Tolvane, package.loaded.Tolvane", 2), "");
    EXPECT_TRUE(lua_rawequal(host.L, -1, -2));
    EXPECT_EQ(table_keys(host.L, -1), nine);
}

TEST(Module, SecondOpenReusesTheLoadedTable) {
    LuaHost host;
    // Removing pack first means the key comparison passes only if reopening registers it again.
    ASSERT_EQ(host.run("Tolvane.pack = nil; return Tolvane", 1), "");
    lua_pushcfunction(host.L, luaopen_Tolvane);
    lua_call(host.L, 0, 1);
    EXPECT_TRUE(lua_rawequal(host.L, -1, -2));
    EXPECT_EQ(table_keys(host.L, -1), nine);
}
