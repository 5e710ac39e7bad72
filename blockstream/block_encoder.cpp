// Block stream encoder: pack and append write Lua values straight into a
// chain. Tables are walked with an explicit stack of levels, so the C stack a
// call takes does not grow with nesting. Every error releases the whole chain
// being written before raising.
#include <cstdint>

#include "../module/little_endian.hpp"
#include "../module/short_copy.hpp"
#include "block_chain.hpp"
#include "block_encoder.hpp"
#include "block_format.hpp"
#include "block_stream.hpp"

namespace {

// The Lua stack that the encoder makes room for once, up front: each level
// of nesting holds at most a key and a value while the level below is
// written (the deepest while it refuses them), and a few slots more take the
// message of a raise and the chain's handle.
constexpr int BLK_ENCODE_STACK = 2 * (BLK_DEPTH_LIMIT + 1) + 4;

// True when v is a whole number in the signed 32-bit range; the range is
// tested before the conversion so that no out-of-range value is converted.
inline bool blk_number_is_int32(double v, int32_t *out) {
    if (!(v >= BLK_NUM_INT_LOWEST && v <= BLK_NUM_INT_HIGHEST)) return false;
    int32_t i = static_cast<int32_t>(v);
    if (static_cast<double>(i) != v) return false;
    *out = i;
    return true;
}

struct BlkEncoder {
    BlockWriter w;
    BlkCall call;  // holds the writer
};

[[noreturn]] __attribute__((noinline, cold)) void blk_write_failed(lua_State *L, BlkEncoder *e) {
    blk_raise(L, &e->call, e->w.status == tlv::WRITE_TOO_LONG ? BLK_MSG_TOO_LONG : BLK_MSG_NO_BLOCK);
}

inline void blk_put(lua_State *L, BlkEncoder *e, const unsigned char *bytes, int32_t n) {
    if (!blk_write(&e->w, bytes, n)) blk_write_failed(L, e);
}

inline void blk_put_byte(lua_State *L, BlkEncoder *e, unsigned char byte) { blk_put(L, e, &byte, 1); }

// The type byte and its payload go in as one field.
inline void blk_write_integer(lua_State *L, BlkEncoder *e, int32_t v) {
    unsigned char field[1 + BLK_NUM_DWORD];
    if (v == 0) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_ZERO);
        blk_put(L, e, field, 1);
    } else if (v >= 1 && v <= BLK_NUM_BYTE_MAX) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_BYTE);
        field[1] = static_cast<unsigned char>(v);
        blk_put(L, e, field, 1 + BLK_NUM_BYTE);
    } else if (v > BLK_NUM_BYTE_MAX && v <= BLK_NUM_WORD_MAX) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_WORD);
        tlv::le_store_u16(field + 1, static_cast<uint32_t>(v));
        blk_put(L, e, field, 1 + BLK_NUM_WORD);
    } else {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_DWORD);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(v));
        blk_put(L, e, field, 1 + BLK_NUM_DWORD);
    }
}

inline void blk_write_number(lua_State *L, BlkEncoder *e, lua_Number v) {
    int32_t i;
    if (blk_number_is_int32(v, &i)) {
        blk_write_integer(L, e, i);
        return;
    }
    if (unsigned char *p = blk_write_room(&e->w, BLK_FIELD_MAX)) {
        p[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_REAL);
        tlv::le_store_double(p + 1, v);
        return;
    }
    unsigned char field[BLK_FIELD_MAX];
    field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_REAL);
    tlv::le_store_double(field + 1, v);
    blk_put(L, e, field, BLK_FIELD_MAX);
}

// Every string but a short one that fits in the current block.
void blk_write_string_slow(lua_State *L, BlkEncoder *e, const char *bytes, size_t len) {
    unsigned char field[1 + BLK_LONG_WIDTH_DWORD];
    int32_t header;
    if (len <= static_cast<size_t>(BLK_SHORT_STRING_MAX)) {
        field[0] = blk_type_byte(BLK_SHORT_STRING, static_cast<int>(len));
        header = 1;
    } else if (len <= BLK_LONG_WORD_MAX) {
        field[0] = blk_type_byte(BLK_LONG_STRING, BLK_LONG_WIDTH_WORD);
        tlv::le_store_u16(field + 1, static_cast<uint32_t>(len));
        header = 1 + BLK_LONG_WIDTH_WORD;
    } else {
        if (len > static_cast<size_t>(BLK_STREAM_MAX)) {
            e->w.status = tlv::WRITE_TOO_LONG;
            blk_write_failed(L, e);
        }
        field[0] = blk_type_byte(BLK_LONG_STRING, BLK_LONG_WIDTH_DWORD);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(len));
        header = 1 + BLK_LONG_WIDTH_DWORD;
    }
    blk_put(L, e, field, header);
    if (len > 0) blk_put(L, e, reinterpret_cast<const unsigned char *>(bytes), static_cast<int32_t>(len));
}

// A short string that fits in the current block goes in as one field.
inline void blk_write_string(lua_State *L, BlkEncoder *e, const char *bytes, size_t len) {
    unsigned char *p;
    if (len <= static_cast<size_t>(BLK_SHORT_STRING_MAX) &&
        (p = blk_write_room(&e->w, 1 + static_cast<int32_t>(len))) != nullptr) {
        p[0] = blk_type_byte(BLK_SHORT_STRING, static_cast<int>(len));
        tlv::copy_short(p + 1, bytes, len);
        return;
    }
    blk_write_string_slow(L, e, bytes, len);
}

// Every value but a table, which the walk opens as a level of its own.
__attribute__((noinline)) void blk_write_other(lua_State *L, BlkEncoder *e, int index, int type) {
    switch (type) {
    case LUA_TNIL:
        blk_put_byte(L, e, blk_type_byte(BLK_NIL, 0));
        break;
    case LUA_TBOOLEAN:
        blk_put_byte(L, e, blk_type_byte(BLK_BOOLEAN, lua_toboolean(L, index) ? 1 : 0));
        break;
    case LUA_TLIGHTUSERDATA: {
        // The field is 4 bytes: an address that does not fit is refused,
        // never truncated.
        auto address = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
        if (address > UINT32_MAX) blk_raise(L, &e->call, BLK_MSG_ADDRESS);
        unsigned char field[1 + BLK_ADDRESS_BYTES];
        field[0] = blk_type_byte(BLK_USERDATA, 0);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(address));
        blk_put(L, e, field, 1 + BLK_ADDRESS_BYTES);
        break;
    }
    default:
        blk_raise(L, &e->call, BLK_MSG_UNSUPPORTED, lua_typename(L, type));
    }
}

// Numbers and strings, the bulk of most values, are written in line.
__attribute__((always_inline)) inline void blk_write_scalar(lua_State *L, BlkEncoder *e, int index, int type) {
    if (type == LUA_TNUMBER) {
        blk_write_number(L, e, lua_tonumber(L, index));
    } else if (type == LUA_TSTRING) {
        size_t len;
        const char *bytes = lua_tolstring(L, index, &len);
        blk_write_string(L, e, bytes, len);
    } else {
        blk_write_other(L, e, index, type);
    }
}

// One open table of the walk. A table's array values come first, then its
// other pairs in lua_next order; `step` says where the level goes on.
enum BlkStep : int32_t {
    BLK_STEP_ARRAY,  // the array value at `next`, or the start of the pairs
    BLK_STEP_PAIR,   // lua_next from the key on top
    BLK_STEP_VALUE,  // the value on top, its key below it having been written
};

struct BlkOpenTable {
    int32_t table;  // stack slot of the table
    int32_t count;  // its array values
    int32_t next;   // the next array index
    BlkStep step;
};

// Writes the type byte with the array count and opens the level; the count
// is what lua_objlen gives, capped at the stream's own limit.
inline void blk_open_table(lua_State *L, BlkEncoder *e, BlkOpenTable *t, int index) {
    size_t len = lua_objlen(L, index);
    int32_t n = len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(len);
    if (n < BLK_COUNT_FOLLOWS) {
        blk_put_byte(L, e, blk_type_byte(BLK_TABLE, n));
    } else {
        blk_put_byte(L, e, blk_type_byte(BLK_TABLE, BLK_COUNT_FOLLOWS));
        blk_write_integer(L, e, n);
    }
    t->table = index;
    t->count = n;
    t->next = 1;
    t->step = BLK_STEP_ARRAY;
}

// Writes the level's array values until one is a table, which gives true
// with its slot in *child; false when the array part is done, with the
// traversal of the pairs begun. `depth` is how deep the level's values lie:
// a value inside more than BLK_DEPTH_LIMIT tables is refused, whatever it
// is, which also ends a table that contains itself.
__attribute__((always_inline)) inline bool blk_fill_array(lua_State *L, BlkEncoder *e, BlkOpenTable *t, int depth,
                                                          int *child) {
    if (t->step != BLK_STEP_ARRAY) return false;
    const int table = t->table;
    const int32_t count = t->count;
    int32_t i = t->next;
    if (i <= count && depth > BLK_DEPTH_LIMIT) blk_raise(L, &e->call, BLK_MSG_ENCODE_DEPTH);
    for (; i <= count; ++i) {
        lua_rawgeti(L, table, i);
        int type = lua_type(L, -1);
        if (type == LUA_TTABLE) {
            t->next = i + 1;
            *child = lua_gettop(L);
            return true;
        }
        blk_write_scalar(L, e, -1, type);
        lua_settop(L, -2);
    }
    t->step = BLK_STEP_PAIR;
    lua_pushnil(L);
    return false;
}

// Writes the level's other pairs in lua_next order until a key or a value is
// a table, which gives true as blk_fill_array does; at the end the nil key
// is written and false given.
__attribute__((always_inline)) inline bool blk_fill_pairs(lua_State *L, BlkEncoder *e, BlkOpenTable *t, int depth,
                                                          int *child) {
    const int table = t->table;
    if (t->step == BLK_STEP_VALUE) {  // a key that was a table is done
        t->step = BLK_STEP_PAIR;
        int type = lua_type(L, -1);
        if (type == LUA_TTABLE) {
            *child = lua_gettop(L);
            return true;
        }
        blk_write_scalar(L, e, -1, type);
        lua_settop(L, -2);
    }
    while (lua_next(L, table) != 0) {
        // Number keys are read as numbers only: lua_tolstring would turn the
        // key into a string in place and break the traversal.
        int key_type = lua_type(L, -2);
        int32_t k;
        if (key_type == LUA_TNUMBER && blk_number_is_int32(lua_tonumber(L, -2), &k) && k >= 1 && k <= t->count) {
            lua_settop(L, -2);  // written with the array values
            continue;
        }
        if (depth > BLK_DEPTH_LIMIT) blk_raise(L, &e->call, BLK_MSG_ENCODE_DEPTH);
        if (key_type == LUA_TTABLE) {
            t->step = BLK_STEP_VALUE;
            *child = lua_gettop(L) - 1;
            return true;
        }
        blk_write_scalar(L, e, -2, key_type);
        int type = lua_type(L, -1);
        if (type == LUA_TTABLE) {
            *child = lua_gettop(L);
            return true;
        }
        blk_write_scalar(L, e, -1, type);
        lua_settop(L, -2);
    }
    blk_put_byte(L, e, blk_type_byte(BLK_NIL, 0));
    return false;
}

// Writes the table at slot `index` and every table in it.
void blk_write_table(lua_State *L, BlkEncoder *e, int index) {
    BlkOpenTable open[BLK_DEPTH_LIMIT + 1];
    int depth = 1;  // open tables; the values being written lie this deep
    blk_open_table(L, e, &open[0], index);
    for (;;) {
        int child;
        BlkOpenTable *t = &open[depth - 1];
        if (blk_fill_array(L, e, t, depth, &child) || blk_fill_pairs(L, e, t, depth, &child)) {
            blk_open_table(L, e, &open[depth], child);
            ++depth;
            continue;
        }
        if (--depth == 0) return;
        // The finished table is its parent's array value or pair value on
        // top, or its key below the value.
        if (open[depth - 1].step != BLK_STEP_VALUE) lua_settop(L, -2);
    }
}

}  // namespace

BlockNode *blk_encode_values(lua_State *L, BlockNode *head, int first) {
    BlkEncoder e;
    e.call = blk_call(BLK_CALLER_LEVEL);
    // Nothing is allocated when either fails.
    if (!lua_checkstack(L, BLK_ENCODE_STACK)) blk_raise(L, &e.call, BLK_MSG_ENCODE_STACK);
    if (!blk_writer_open(&e.w, head)) blk_raise(L, &e.call, BLK_MSG_NO_BLOCK);
    e.call.writer = &e.w;
    int top = lua_gettop(L);
    for (int i = first; i <= top; ++i) {
        int type = lua_type(L, i);
        if (type == LUA_TTABLE)
            blk_write_table(L, &e, i);
        else
            blk_write_scalar(L, &e, i, type);
    }
    return blk_writer_finish(&e.w);
}
