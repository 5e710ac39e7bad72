// Module entry: the one exported symbol and the table of library functions.
// It sits above both stream families, which know nothing of it.
#include "../blockstream/block_format.hpp"
#include "../blockstream/block_functions.hpp"
#include "../common/c_stack.hpp"
#include "../include/tolvane.h"
#include "../marshal/marshal_format.hpp"
#include "../marshal/marshal_functions.hpp"

namespace {

// The release, for whoever looks at the binary (strings Tolvane.so): kept
// though nothing reads it, and not exported.
__attribute__((used)) const char tolvane_version[] = "Tolvane " TOLVANE_VERSION;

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
    // The metatable of the marshal encoder's buffer holder, shared by
    // mar_encode and mar_clone.
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, mar_holder_gc);
    lua_setfield(L, -2, "__gc");
    int holder_meta = lua_gettop(L);
    // Each function is stored again as a closure over the message of its C
    // stack check; unpack also keeps its inner function, where no script can
    // call it, and the marshal encoders the holder's metatable. Pushing an
    // upvalue costs no allocation.
    for (const luaL_Reg *f = tolvane_functions; f->name != nullptr; ++f) {
        lua_pushliteral(L, TLV_MSG_C_STACK);
        int upvalues = 1;
        if (f->func == blk_unpack) {
            lua_pushcfunction(L, blk_unpack_inner);
            upvalues = BLK_UNPACK_INNER_UPVALUE;
        } else if (f->func == mar_encode || f->func == mar_clone) {
            lua_pushvalue(L, holder_meta);
            upvalues = MAR_HOLDER_META_UPVALUE;
        }
        lua_pushcclosure(L, f->func, upvalues);
        lua_setfield(L, holder_meta - 1, f->name);
    }
    lua_settop(L, holder_meta - 1);
    return 1;
}
