// The marshal stream's library functions: their arguments, the encoder or
// decoder they drive, and their results.
#include <climits>

#include "../common/c_stack.hpp"
#include "marshal_functions.hpp"
#include "marshal_clone.hpp"
#include "marshal_decoder.hpp"
#include "marshal_encoder.hpp"

namespace {

// The workers of the two encoding functions: their frames hold the
// encoder's record, reserved only once the entry's check has passed.
__attribute__((noinline)) int mar_encode_work(lua_State *L) {
    MarshalEncoder E;
    mar_encode_to_buffer(L, &E);
    size_t length;
    const unsigned char *bytes = mar_encoder_bytes(&E, &length);
    lua_pushlstring(L, reinterpret_cast<const char *>(bytes), length);
    mar_encoder_release(&E);
    // The value, the constants and the string.
    lua_replace(L, MAR_SLOT_REFERENCES);
    lua_settop(L, MAR_SLOT_REFERENCES);
    return 1;
}

// The encoding is decoded straight from the encoder's buffer, with the
// constants still at their slot; the reference table is presized, since the
// encoder has counted the numbers it gave. Strings go by reference
// (marshal_clone.hpp): the clone gets the very strings of the value.
__attribute__((noinline)) int mar_clone_work(lua_State *L) {
    MarshalEncoder E;
    mar_encode_to_buffer(L, &E, true);
    lua_settop(L, MAR_SLOT_CLONE_STRINGS);
    size_t length;
    const unsigned char *bytes = mar_encoder_bytes(&E, &length);
    uint32_t numbers = mar_encoder_numbers(&E);
    mar_decode_bytes(L, bytes, length, numbers > INT_MAX ? 0 : static_cast<int>(numbers), mar_encoder_buffer(&E),
                     MAR_SLOT_CLONE_STRINGS);
    mar_encoder_release(&E);
    return 1;
}

}  // namespace

int mar_encode(lua_State *L) {
    tlv::check_c_stack(L);
    return mar_encode_work(L);
}

int mar_clone(lua_State *L) {
    tlv::check_c_stack(L);
    return mar_clone_work(L);
}

int mar_holder_gc(lua_State *L) {
    mar_buffer_free(static_cast<MarshalBuffer *>(lua_touserdata(L, 1)));
    return 0;
}

int mar_decode(lua_State *L) {
    tlv::check_c_stack(L);
    size_t length;
    const char *string = luaL_checklstring(L, MAR_SLOT_VALUE, &length);
    mar_decode_string(L, reinterpret_cast<const unsigned char *>(string), length);
    return 1;
}
