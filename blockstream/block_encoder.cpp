// Block stream encoder: pack and append write Lua values straight into a
// chain. Tables are walked with an explicit stack of frames, so the C stack a
// call takes does not grow with nesting. Every error releases the whole chain
// being written before raising.
#include <cstdint>

#include "../common/hot.hpp"
#include "../common/little_endian.hpp"
#include "../common/short_copy.hpp"
#include "block_chain.hpp"
#include "block_encoder.hpp"
#include "block_format.hpp"
#include "block_stream.hpp"

namespace {

// The Lua stack that the encoder makes room for once, up front: each frame
// holds at most a key and a value while the frame above it is
// written (the deepest while it refuses them), and a few slots more take the
// message of a raise and the chain's handle.
constexpr int BLK_ENCODE_STACK = 2 * (BLK_DEPTH_LIMIT + 1) + 4;

// True, with the integer in *out, when v is written as one: a whole number
// in the signed 32-bit range. The range is tested before the conversion so
// that no out-of-range value is converted.
inline bool blk_fits_int32(double v, int32_t *out) {
    if (!(v >= BLK_NUM_INT_LOWEST && v <= BLK_NUM_INT_HIGHEST)) return false;
    int32_t i = static_cast<int32_t>(v);
    if (static_cast<double>(i) != v) return false;
    *out = i;
    return true;
}

struct BlockEncoder {
    BlockWriter w;
    BlockCall call;  // holds the writer
};

[[noreturn]] __attribute__((noinline, cold)) void blk_write_failed(lua_State *L, BlockEncoder *e) {
    blk_raise(L, &e->call, e->w.status == tlv::WRITE_TOO_LONG ? BLK_MSG_TOO_LONG : BLK_MSG_NO_BLOCK);
}

inline void blk_write_bytes(lua_State *L, BlockEncoder *e, const unsigned char *bytes, int32_t n) {
    if (!blk_writer_put(&e->w, bytes, n)) blk_write_failed(L, e);
}

inline void blk_write_byte(lua_State *L, BlockEncoder *e, unsigned char byte) { blk_write_bytes(L, e, &byte, 1); }

// The type byte and its payload go in as one field. Numbers are the bulk
// of most values: both number writes are in line wherever they are called.
TLV_HOT void blk_write_integer(lua_State *L, BlockEncoder *e, int32_t v) {
    unsigned char field[1 + BLK_NUM_DWORD];
    if (v == 0) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_ZERO);
        blk_write_bytes(L, e, field, 1);
    } else if (v >= 1 && v <= BLK_NUM_BYTE_MAX) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_BYTE);
        field[1] = static_cast<unsigned char>(v);
        blk_write_bytes(L, e, field, 1 + BLK_NUM_BYTE);
    } else if (v > BLK_NUM_BYTE_MAX && v <= BLK_NUM_WORD_MAX) {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_WORD);
        tlv::le_store_u16(field + 1, static_cast<uint32_t>(v));
        blk_write_bytes(L, e, field, 1 + BLK_NUM_WORD);
    } else {
        field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_DWORD);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(v));
        blk_write_bytes(L, e, field, 1 + BLK_NUM_DWORD);
    }
}

TLV_HOT void blk_write_number(lua_State *L, BlockEncoder *e, lua_Number v) {
    int32_t i;
    if (blk_fits_int32(v, &i)) {
        blk_write_integer(L, e, i);
        return;
    }
    if (unsigned char *p = blk_writer_reserve(&e->w, BLK_FIELD_MAX)) {
        p[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_REAL);
        tlv::le_store_double(p + 1, v);
        return;
    }
    unsigned char field[BLK_FIELD_MAX];
    field[0] = blk_type_byte(BLK_NUMBER, BLK_NUM_REAL);
    tlv::le_store_double(field + 1, v);
    blk_write_bytes(L, e, field, BLK_FIELD_MAX);
}

// Every string but a short one that fits in the current block.
__attribute__((noinline)) void blk_write_string_slow(lua_State *L, BlockEncoder *e, const char *bytes, size_t len) {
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
    blk_write_bytes(L, e, field, header);
    if (len > 0) blk_write_bytes(L, e, reinterpret_cast<const unsigned char *>(bytes), static_cast<int32_t>(len));
}

// A short string that fits in the current block goes in as one field, in
// line: strings are most keys and many values.
TLV_HOT void blk_write_string(lua_State *L, BlockEncoder *e, const char *bytes, size_t len) {
    unsigned char *p;
    if (len <= static_cast<size_t>(BLK_SHORT_STRING_MAX) &&
        (p = blk_writer_reserve(&e->w, 1 + static_cast<int32_t>(len))) != nullptr) {
        p[0] = blk_type_byte(BLK_SHORT_STRING, static_cast<int>(len));
        tlv::copy_short(p + 1, bytes, len);
        return;
    }
    blk_write_string_slow(L, e, bytes, len);
}

// Every value but a table, which the walk opens as a frame of its own.
__attribute__((noinline)) void blk_write_other(lua_State *L, BlockEncoder *e, int index, int type) {
    switch (type) {
    case LUA_TNIL:
        blk_write_byte(L, e, blk_type_byte(BLK_NIL, 0));
        break;
    case LUA_TBOOLEAN:
        blk_write_byte(L, e, blk_type_byte(BLK_BOOLEAN, lua_toboolean(L, index) ? 1 : 0));
        break;
    case LUA_TLIGHTUSERDATA: {
        // The field is 4 bytes: an address that does not fit is refused,
        // never truncated.
        auto address = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
        if (address > UINT32_MAX) blk_raise(L, &e->call, BLK_MSG_ADDRESS);
        unsigned char field[1 + BLK_ADDRESS_BYTES];
        field[0] = blk_type_byte(BLK_USERDATA, 0);
        tlv::le_store_u32(field + 1, static_cast<uint32_t>(address));
        blk_write_bytes(L, e, field, 1 + BLK_ADDRESS_BYTES);
        break;
    }
    default:
        blk_raise(L, &e->call, BLK_MSG_UNSUPPORTED, lua_typename(L, type));
    }
}

// Numbers and strings, the bulk of most values, are written in line.
TLV_HOT void blk_write_scalar(lua_State *L, BlockEncoder *e, int index, int type) {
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

// Where a frame goes on when the table it met as a value or a key is
// written: the one resume state of the walk, switched on at its loop head.
// A table's array values come first, then its other pairs in lua_next order.
enum BlockEncodeResume : int32_t {
    BLK_ENCODE_RESUME_ARRAY,        // the array values from next_index on; starts the frame
    BLK_ENCODE_RESUME_ARRAY_TABLE,  // the array value on top, a table, is written
    BLK_ENCODE_RESUME_KEY_TABLE,    // the key below the value on top, a table, is written
    BLK_ENCODE_RESUME_VALUE_TABLE,  // the value on top, a table, is written
};

// One open table of the walk.
struct BlockEncodeFrame {
    int32_t table;       // stack slot of the table
    int32_t count;       // its array values
    int32_t next_index;  // the next array value to write
    BlockEncodeResume resume;
};

// Opens frame f of the walk for the table at slot `index`: writes its type
// byte with the array count, which is what lua_objlen gives, capped at the
// stream's own limit. The table's values lie as deep as its frame is in the
// walk's array, counting from 1; in the `deepest` frame, past
// BLK_DEPTH_LIMIT, a value is refused, whatever it is, which also ends a
// table that contains itself (an empty table that deep holds no value and
// is written).
inline void blk_write_open_frame(lua_State *L, BlockEncoder *e, BlockEncodeFrame *f, bool deepest, int index) {
    size_t len = lua_objlen(L, index);
    int32_t n = len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(len);
    if (deepest) {
        lua_pushnil(L);
        if (lua_next(L, index) != 0) blk_raise(L, &e->call, BLK_MSG_ENCODE_DEPTH);
    }
    if (n < BLK_COUNT_FOLLOWS) {
        blk_write_byte(L, e, blk_type_byte(BLK_TABLE, n));
    } else {
        blk_write_byte(L, e, blk_type_byte(BLK_TABLE, BLK_COUNT_FOLLOWS));
        blk_write_integer(L, e, n);
    }
    f->table = index;
    f->count = n;
    f->next_index = 1;
    f->resume = BLK_ENCODE_RESUME_ARRAY;
}

// Writes the frame's array values from next_index on until one is a table,
// which it leaves on the stack top. Returns how many of the array values are
// written: fewer than the count while that table waits; the count when the
// part is done, with the traversal of the pairs begun (a nil key on top).
TLV_HOT int32_t blk_write_array_part(lua_State *L, BlockEncoder *e, BlockEncodeFrame *f) {
    const int table = f->table;
    const int32_t count = f->count;
    for (int32_t i = f->next_index; i <= count; ++i) {
        lua_rawgeti(L, table, i);
        int type = lua_type(L, -1);
        if (type == LUA_TTABLE) {
            f->next_index = i + 1;
            f->resume = BLK_ENCODE_RESUME_ARRAY_TABLE;
            return i - 1;
        }
        blk_write_scalar(L, e, -1, type);
        lua_settop(L, -2);
    }
    lua_pushnil(L);
    return count;
}

// Whether a key names one of the `count` array values, written with them:
// the range is tested before the conversion, which it makes safe.
inline bool blk_is_array_key(lua_Number key, int32_t count) {
    return key >= 1 && key <= count && key == static_cast<lua_Number>(static_cast<int32_t>(key));
}

// Writes the frame's other pairs in lua_next order, from the key on top,
// until a key or a value is a table: gives its stack slot, the resume state
// saying which it is. At the end the nil key is written and 0 given.
TLV_HOT int blk_write_hash_part(lua_State *L, BlockEncoder *e, BlockEncodeFrame *f) {
    const int table = f->table;
    while (lua_next(L, table) != 0) {
        // Number keys are read as numbers only: lua_tolstring would turn the
        // key into a string in place and break the traversal.
        int key_type = lua_type(L, -2);
        if (key_type == LUA_TNUMBER) {
            lua_Number key = lua_tonumber(L, -2);
            if (blk_is_array_key(key, f->count)) {
                lua_settop(L, -2);  // written with the array values
                continue;
            }
            blk_write_number(L, e, key);
        } else if (key_type == LUA_TTABLE) {
            f->resume = BLK_ENCODE_RESUME_KEY_TABLE;
            return lua_gettop(L) - 1;
        } else {
            blk_write_scalar(L, e, -2, key_type);
        }
        int type = lua_type(L, -1);
        if (type == LUA_TTABLE) {
            f->resume = BLK_ENCODE_RESUME_VALUE_TABLE;
            return lua_gettop(L);
        }
        blk_write_scalar(L, e, -1, type);
        lua_settop(L, -2);
    }
    blk_write_byte(L, e, blk_type_byte(BLK_NIL, 0));
    return 0;
}

// Writes the value on top, whose key was a table, and pops it, giving 0; a
// value that is a table gives its slot as blk_write_hash_part does. Rare, so
// kept out of the walk, whose loops then keep the number writes in line.
__attribute__((noinline)) int blk_write_pair_value(lua_State *L, BlockEncoder *e, BlockEncodeFrame *f) {
    int type = lua_type(L, -1);
    if (type == LUA_TTABLE) {
        f->resume = BLK_ENCODE_RESUME_VALUE_TABLE;
        return lua_gettop(L);
    }
    blk_write_scalar(L, e, -1, type);
    lua_settop(L, -2);
    return 0;
}

// Writes the table at slot `index` and every table in it. The steps report
// the slot of a table they meet; the walk opens its frame, and when the
// frame ends goes on with the one below where its resume state says.
void blk_encode_walk(lua_State *L, BlockEncoder *e, int index) {
    // A fixed array: the depth limit bounds the frames open (the last holds
    // an empty table at most).
    BlockEncodeFrame frames[BLK_DEPTH_LIMIT + 1];
    BlockEncodeFrame *f = frames;  // the innermost open table
    blk_write_open_frame(L, e, f, false, index);
    for (;;) {
        int child = 0;  // the slot of a table met, which is written first
        switch (f->resume) {
        case BLK_ENCODE_RESUME_ARRAY_TABLE:
            lua_settop(L, -2);
            [[fallthrough]];
        case BLK_ENCODE_RESUME_ARRAY:
            if (blk_write_array_part(L, e, f) < f->count) child = lua_gettop(L);
            break;
        case BLK_ENCODE_RESUME_KEY_TABLE:
            child = blk_write_pair_value(L, e, f);
            break;
        case BLK_ENCODE_RESUME_VALUE_TABLE:
            lua_settop(L, -2);
            break;
        }
        if (child == 0) child = blk_write_hash_part(L, e, f);
        if (child != 0) {
            ++f;
            blk_write_open_frame(L, e, f, f == frames + BLK_DEPTH_LIMIT, child);
            continue;
        }
        if (f == frames) return;
        --f;
    }
}

// Writes the value at slot `index`, a table with every table in it.
TLV_HOT void blk_write_value(lua_State *L, BlockEncoder *e, int index) {
    int type = lua_type(L, index);
    if (type == LUA_TTABLE)
        blk_encode_walk(L, e, index);
    else
        blk_write_scalar(L, e, index, type);
}

}  // namespace

BlockNode *blk_encode_values(lua_State *L, BlockNode *head, int first) {
    BlockEncoder e;
    e.call = blk_call(BLK_CALLER_LEVEL);
    // Nothing is allocated when either fails.
    if (!lua_checkstack(L, BLK_ENCODE_STACK)) blk_raise(L, &e.call, BLK_MSG_ENCODE_STACK);
    if (!blk_writer_open(&e.w, head)) blk_raise(L, &e.call, BLK_MSG_NO_BLOCK);
    e.call.writer = &e.w;
    int top = lua_gettop(L);
    for (int i = first; i <= top; ++i) blk_write_value(L, &e, i);
    return blk_writer_finish(&e.w);
}
