// Block stream encoder: pack and append write Lua values straight into a
// chain. Every error releases the whole chain being written before raising.
#include <cstdint>
#include <cstring>

#include "../module/functions.hpp"
#include "../module/little_endian.hpp"
#include "block_chain.hpp"
#include "block_format.hpp"

namespace {

// True when v is a whole number in the signed 32-bit range; the range is
// tested before the conversion so that no out-of-range value is converted.
inline bool blk_number_is_int32(double v, int32_t *out) {
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
    int32_t i = static_cast<int32_t>(v);
    if (static_cast<double>(i) != v) return false;
    *out = i;
    return true;
}

// Each level of nesting holds at most a key and a value while the level
// below is written; the room for all levels is made once, up front.
constexpr int BLK_ENCODE_STACK = 2 * (BLK_DEPTH_LIMIT + 1) + 4;

[[noreturn]] void blk_encode_fail(lua_State *L, BlockWriter *w, const char *message) {
    blk_chain_free(w);
    luaL_error(L, "%s", message);
    __builtin_unreachable();
}

[[noreturn]] void blk_write_failed(lua_State *L, BlockWriter *w) {
    if (w->status == BLK_WRITE_TOO_LONG)
        blk_encode_fail(L, w, "serialize stream too long (limit is 2147483647 bytes)");
    blk_encode_fail(L, w, "not enough memory for a block");
}

inline void blk_put(lua_State *L, BlockWriter *w, const unsigned char *bytes, int32_t n) {
    if (!blk_write(w, bytes, n)) blk_write_failed(L, w);
}

inline void blk_put_byte(lua_State *L, BlockWriter *w, unsigned char byte) {
    blk_put(L, w, &byte, 1);
}

void blk_write_typed(lua_State *L, BlockWriter *w, int index, int type, int depth);

// The type byte and its payload go in as one field.
inline void blk_write_integer(lua_State *L, BlockWriter *w, int32_t v) {
    unsigned char field[5];
    if (v == 0) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_ZERO);
        blk_put(L, w, field, 1);
    } else if (v >= 1 && v <= 255) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_BYTE);
        field[1] = static_cast<unsigned char>(v);
        blk_put(L, w, field, 2);
    } else if (v >= 256 && v <= 65535) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_WORD);
        tlv::le_store_u16(field + 1, static_cast<uint32_t>(v));
        blk_put(L, w, field, 3);
    } else {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_DWORD);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(v));
        blk_put(L, w, field, 5);
    }
}

inline void blk_write_number(lua_State *L, BlockWriter *w, lua_Number v) {
    int32_t i;
    if (blk_number_is_int32(v, &i)) {
        blk_write_integer(L, w, i);
        return;
    }
    if (unsigned char *p = blk_write_room(w, 9)) {
        p[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_REAL);
        tlv::le_store_double(p + 1, v);
        return;
    }
    unsigned char field[9];
    field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_REAL);
    tlv::le_store_double(field + 1, v);
    blk_put(L, w, field, 9);
}

// Copies 1 to 31 bytes with a few fixed-width moves, which may overlap, in
// place of a call to memcpy: most strings of a record are this short.
inline void blk_copy_short(unsigned char *to, const char *from, size_t len) {
    if (len >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + len - 16, from + len - 16, 16);
    } else if (len >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + len - 8, from + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + len - 4, from + len - 4, 4);
    } else if (len > 0) {
        to[0] = static_cast<unsigned char>(from[0]);
        to[len / 2] = static_cast<unsigned char>(from[len / 2]);
        to[len - 1] = static_cast<unsigned char>(from[len - 1]);
    }
}

// Every string but a short one that fits in the current block.
void blk_write_string_slow(lua_State *L, BlockWriter *w, const char *bytes, size_t len) {
    unsigned char field[5];
    int32_t header;
    if (len < 32) {
        field[0] = blk_type_byte(BLK_SHORT_STRING, static_cast<int>(len));
        header = 1;
    } else if (len <= 65535) {
        field[0] = blk_type_byte(BLK_LONG_STRING, 2);
        tlv::le_store_u16(field + 1, static_cast<uint32_t>(len));
        header = 3;
    } else {
        if (len > static_cast<size_t>(BLK_STREAM_MAX)) {
            w->status = BLK_WRITE_TOO_LONG;
            blk_write_failed(L, w);
        }
        field[0] = blk_type_byte(BLK_LONG_STRING, 4);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(len));
        header = 5;
    }
    blk_put(L, w, field, header);
    if (len > 0) blk_put(L, w, reinterpret_cast<const unsigned char *>(bytes), static_cast<int32_t>(len));
}

// A short string that fits in the current block goes in as one field.
inline void blk_write_string(lua_State *L, BlockWriter *w, const char *bytes, size_t len) {
    unsigned char *p;
    if (len < 32 && (p = blk_write_room(w, 1 + static_cast<int32_t>(len))) != nullptr) {
        p[0] = blk_type_byte(BLK_SHORT_STRING, static_cast<int>(len));
        blk_copy_short(p + 1, bytes, len);
        return;
    }
    blk_write_string_slow(L, w, bytes, len);
}

// Numbers and strings, the bulk of most values, are written without the call
// to the general writer; everything else, and every depth error, goes there.
inline void blk_write_item(lua_State *L, BlockWriter *w, int index, int type, int depth) {
    if (depth <= BLK_DEPTH_LIMIT) {
        if (type == LUA_TNUMBER) {
            blk_write_number(L, w, lua_tonumber(L, index));
            return;
        }
        if (type == LUA_TSTRING) {
            size_t len;
            const char *bytes = lua_tolstring(L, index, &len);
            blk_write_string(L, w, bytes, len);
            return;
        }
    }
    blk_write_typed(L, w, index, type, depth);
}

inline void blk_write_value(lua_State *L, BlockWriter *w, int index, int depth) {
    blk_write_item(L, w, index, lua_type(L, index), depth);
}

int32_t blk_write_array_part(lua_State *L, BlockWriter *w, int index, int depth) {
    size_t len = lua_objlen(L, index);
    int32_t n = len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(len);
    if (n < BLK_COUNT_FOLLOWS) {
        blk_put_byte(L, w, blk_type_byte(BLK_TABLE, n));
    } else {
        blk_put_byte(L, w, blk_type_byte(BLK_TABLE, BLK_COUNT_FOLLOWS));
        blk_write_integer(L, w, n);
    }
    for (int32_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, index, i);
        blk_write_value(L, w, -1, depth);
        lua_settop(L, -2);
    }
    return n;
}

void blk_write_hash_part(lua_State *L, BlockWriter *w, int index, int depth, int32_t n) {
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Number keys are read as numbers only: lua_tolstring would turn the
        // key into a string in place and break the traversal. The key's type
        // is asked once, for the test and for writing it.
        int key_type = lua_type(L, -2);
        int32_t k;
        bool in_array = key_type == LUA_TNUMBER && blk_number_is_int32(lua_tonumber(L, -2), &k) && k >= 1 &&
                        k <= n;
        if (!in_array) {
            blk_write_item(L, w, -2, key_type, depth);
            blk_write_value(L, w, -1, depth);
        }
        lua_settop(L, -2);
    }
    blk_put_byte(L, w, blk_type_byte(BLK_NIL, 0));
}

void blk_write_table(lua_State *L, BlockWriter *w, int index, int depth) {
    if (index < 0) index = lua_gettop(L) + index + 1;
    int32_t n = blk_write_array_part(L, w, index, depth);
    blk_write_hash_part(L, w, index, depth, n);
}

void blk_write_typed(lua_State *L, BlockWriter *w, int index, int type, int depth) {
    if (depth > BLK_DEPTH_LIMIT) blk_encode_fail(L, w, "serialize can't pack too depth table");
    switch (type) {
    case LUA_TNIL:
        blk_put_byte(L, w, blk_type_byte(BLK_NIL, 0));
        break;
    case LUA_TBOOLEAN:
        blk_put_byte(L, w, blk_type_byte(BLK_BOOLEAN, lua_toboolean(L, index) ? 1 : 0));
        break;
    case LUA_TNUMBER:
        blk_write_number(L, w, lua_tonumber(L, index));
        break;
    case LUA_TLIGHTUSERDATA: {
        // The field is 4 bytes: an address that does not fit is refused,
        // never truncated.
        auto address = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
        if (address > UINT32_MAX) blk_encode_fail(L, w, "light userdata address does not fit in 4 bytes");
        unsigned char field[5];
        field[0] = blk_type_byte(BLK_USERDATA, 0);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(address));
        blk_put(L, w, field, 5);
        break;
    }
    case LUA_TSTRING: {
        size_t len;
        const char *bytes = lua_tolstring(L, index, &len);
        blk_write_string(L, w, bytes, len);
        break;
    }
    case LUA_TTABLE:
        blk_write_table(L, w, index, depth + 1);
        break;
    default:
        blk_chain_free(w);
        luaL_error(L, "Unsupport type %s to serialize", lua_typename(L, type));
    }
}

// Makes the stack room and the writer; nothing is allocated when either fails.
void blk_encode_begin(lua_State *L, BlockWriter *w, BlockNode *head) {
    if (!lua_checkstack(L, BLK_ENCODE_STACK)) luaL_error(L, "stack overflow (cannot grow the Lua stack to serialize)");
    if (!blk_writer_open(w, head)) luaL_error(L, "not enough memory for a block");
}

int blk_encode_args(lua_State *L, BlockNode *head, int first) {
    BlockWriter w;
    blk_encode_begin(L, &w, head);
    int top = lua_gettop(L);
    for (int i = first; i <= top; ++i) blk_write_value(L, &w, i, 0);
    lua_pushlightuserdata(L, blk_writer_finish(&w));
    return 1;
}

}  // namespace

int blk_pack(lua_State *L) { return blk_encode_args(L, nullptr, 1); }

int blk_append(lua_State *L) { return blk_encode_args(L, static_cast<BlockNode *>(lua_touserdata(L, 1)), 2); }
