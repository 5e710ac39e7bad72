// Module entry: the one exported symbol and the table of library functions.
#include "functions.hpp"

namespace {

const luaL_Reg tolvane_functions[] = {
    {"pack", blk_pack},
    {"unpack", blk_unpack},
    {"append", blk_append},
    {"serialize", blk_serialize},
    {"deserialize", blk_deserialize},
    {"dump", blk_dump},
    {"mar_encode", mar_encode},
    {"mar_decode", mar_decode},
    {"mar_clone", mar_clone},
    {nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_Tolvane(lua_State *L) {
    luaL_register(L, "Tolvane", tolvane_functions);
    return 1;
}
