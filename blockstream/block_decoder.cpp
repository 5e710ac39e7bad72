// Block stream decoder: unpack and deserialize rebuild the values of a chain
// or of a flat buffer on the Lua stack. Malformed input gets one fixed message
// that carries the bytes still unread and a line code naming the check; the
// chain that unpack consumes is gone whatever the outcome.
#include "block_format.hpp"

#include <cstdint>

#include "../module/functions.hpp"
#include "../module/heap.hpp"
#include "../module/little_endian.hpp"
#include "block_chain.hpp"
#include "block_format.hpp"

namespace {

// Strings that cross a block boundary and fit here are gathered in the
// frame; longer ones in a heap scratch area that the decoder record holds
// for the whole call.
constexpr uint32_t BLK_LOCAL_SCRATCH = 256;
// A table level holds its table and a pending key while the value below it
// is decoded: three slots with that value.
constexpr int BLK_TABLE_STACK = 3;
// Tables of up to this many array values and pairs are gathered on the stack
// first, so that the table is made with the exact size of both parts: a hash
// part grown pair by pair is rebuilt at every power of two.
constexpr int32_t BLK_GATHER_ARRAY = 16;
constexpr int BLK_GATHER_PAIRS = 16;
// The gathered values, the table, and a key and value copied above it.
constexpr int BLK_GATHER_STACK = BLK_GATHER_ARRAY + 2 * BLK_GATHER_PAIRS + 3;
// The top level asks for this many slots at a time.
constexpr int BLK_TOP_STACK_STEP = 16;
// A C function is promised LUA_MINSTACK (20) slots on entry; the first
// values take those, the 16th asks for more.
constexpr int BLK_TOP_STACK_FIRST = 15;


// The decoder reads through a window: the next stream bytes that lie in one
// piece (the rest of a flat buffer, or of the current block), taken with one
// bounds test each. The reader itself is brought up to date only when the
// window runs out, and before an error or a release.
struct BlockDecoder {
    BlockReader reader;
    const unsigned char *base;  // where the window began: reader's position
    const unsigned char *next;  // the next unread byte
    const unsigned char *end;   // one past the window
    unsigned char *scratch;     // heap area for strings crossing blocks, reused
    uint32_t scratch_size;
};

void blk_window_open(BlockDecoder *d) {
    BlockReader *r = &d->reader;
    const unsigned char *start = nullptr;
    uint32_t span = 0;
    if (r->flat != nullptr) {
        start = r->flat + r->offset;
        span = r->left;
    } else if (r->current != nullptr && r->offset < static_cast<uint32_t>(BLK_PAYLOAD_BYTES)) {
        start = r->current->payload + r->offset;
        span = BLK_PAYLOAD_BYTES - r->offset;
        if (span > r->left) span = r->left;
    }
    d->base = start;
    d->next = start;
    d->end = start + span;
}

// Hands what the window consumed over to the reader.
void blk_window_sync(BlockDecoder *d) {
    auto used = static_cast<uint32_t>(d->next - d->base);
    d->reader.offset += used;
    d->reader.left -= used;
    d->base = d->next;
}

void blk_decoder_open(BlockDecoder *d) {
    d->scratch = nullptr;
    d->scratch_size = 0;
    blk_window_open(d);
}

inline uint32_t blk_left(const BlockDecoder *d) {
    return d->reader.left - static_cast<uint32_t>(d->next - d->base);
}

// Frees what the decoder holds: the rest of a chain and the scratch area.
// Flat buffers are never touched.
void blk_decoder_release(BlockDecoder *d) {
    blk_window_sync(d);
    blk_reader_release(&d->reader);
    d->base = d->next = d->end = nullptr;
    if (d->scratch != nullptr) {
        tlv::heap_free(d->scratch);
        d->scratch = nullptr;
        d->scratch_size = 0;
    }
}

[[noreturn]] void blk_stream_error(lua_State *L, BlockDecoder *d, int line) {
    int left = static_cast<int>(blk_left(d));
    blk_decoder_release(d);
    luaL_error(L, "Invalid serialize stream %d (line:%d)", left, line);
    __builtin_unreachable();
}

[[noreturn]] void blk_decode_fail(lua_State *L, BlockDecoder *d, const char *message, int number) {
    blk_decoder_release(d);
    luaL_error(L, message, number);
    __builtin_unreachable();
}

[[noreturn]] void blk_stack_refused(lua_State *L, BlockDecoder *d) {
    blk_decoder_release(d);
    luaL_error(L, "stack overflow (cannot grow the Lua stack to deserialize)");
    __builtin_unreachable();
}

// Past the window: the reader moves on (freeing the block it leaves, or
// gathering bytes that cross blocks into scratch) and a new window opens.
__attribute__((noinline)) const unsigned char *blk_take_slow(BlockDecoder *d, unsigned char *scratch,
                                                             uint32_t n) {
    blk_window_sync(d);
    const unsigned char *p = blk_read(&d->reader, scratch, n);
    blk_window_open(d);
    return p;
}

// The n bytes, or NULL when fewer are left (nothing is then consumed). Only
// a read that crosses blocks writes to scratch, which then needs n bytes.
inline const unsigned char *blk_take(BlockDecoder *d, unsigned char *scratch, uint32_t n) {
    if (static_cast<size_t>(d->end - d->next) >= n) {
        const unsigned char *p = d->next;
        d->next += n;
        return p;
    }
    return blk_take_slow(d, scratch, n);
}

// One byte always lies in one block, so no scratch is needed.
inline bool blk_read_byte(BlockDecoder *d, int *byte) {
    if (d->next != d->end) {
        *byte = *d->next++;
        return true;
    }
    const unsigned char *p = blk_take_slow(d, nullptr, 1);
    if (p == nullptr) return false;
    *byte = *p;
    return true;
}

inline const unsigned char *blk_read_field(lua_State *L, BlockDecoder *d, unsigned char *scratch, uint32_t n,
                                           int line) {
    const unsigned char *p = blk_take(d, scratch, n);
    if (p == nullptr) blk_stream_error(L, d, line);
    return p;
}

lua_Number blk_decode_number(lua_State *L, BlockDecoder *d, int width) {
    unsigned char scratch[8];
    switch (width) {
    case BLK_NUM_ZERO:
        return 0;
    case BLK_NUM_BYTE:
        return *blk_read_field(L, d, scratch, 1, 447);
    case BLK_NUM_WORD:
        return tlv::le_load_u16(blk_read_field(L, d, scratch, 2, 454));
    case BLK_NUM_DWORD:
        return static_cast<int32_t>(tlv::le_load_u32(blk_read_field(L, d, scratch, 4, 461)));
    case BLK_NUM_REAL:
        return tlv::le_load_double(blk_read_field(L, d, scratch, 8, 468));
    default:
        blk_stream_error(L, d, 472);
    }
}

// The field is zero-extended: the encoder refuses every address that does
// not fit in 4 bytes, so nothing was cut off.
void *blk_decode_address(lua_State *L, BlockDecoder *d) {
    unsigned char scratch[4];
    uintptr_t address = tlv::le_load_u32(blk_read_field(L, d, scratch, 4, 482));
    return reinterpret_cast<void *>(address);
}

// A string that crosses blocks (chain mode only: a flat window holds every
// byte left). Kept out of line so that the recursion of nested tables does
// not carry the local area in every frame.
__attribute__((noinline)) void blk_decode_string_across(lua_State *L, BlockDecoder *d, uint32_t length) {
    unsigned char local[BLK_LOCAL_SCRATCH];
    if (length <= BLK_LOCAL_SCRATCH) {
        const unsigned char *p = blk_take_slow(d, local, length);
        lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
        return;
    }
    // The area is kept for the next long string and freed with the reader;
    // unpack runs the decoder under a protected call, so it is freed too
    // when lua_pushlstring raises.
    if (length > d->scratch_size) {
        // Doubling, while the bytes left could still fill it.
        uint32_t doubled = d->scratch_size * 2;
        uint32_t size = doubled > length && doubled <= blk_left(d) ? doubled : length;
        tlv::heap_free(d->scratch);
        d->scratch = nullptr;
        d->scratch_size = 0;
        d->scratch = static_cast<unsigned char *>(tlv::heap_malloc(size));
        if (d->scratch == nullptr)
            blk_decode_fail(L, d, "not enough memory for a string of %d bytes", static_cast<int>(length));
        d->scratch_size = size;
    }
    const unsigned char *p = blk_take_slow(d, d->scratch, length);
    lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
}

inline void blk_decode_string(lua_State *L, BlockDecoder *d, uint32_t length) {
    // Before anything is allocated: a 4-byte length can claim 4 GiB.
    if (length > blk_left(d)) blk_stream_error(L, d, BLK_LINE_STRING_BYTES);
    if (length <= static_cast<size_t>(d->end - d->next)) {
        const unsigned char *p = d->next;
        d->next += length;
        lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
        return;
    }
    blk_decode_string_across(L, d, length);
}

void blk_decode_table(lua_State *L, BlockDecoder *d, int parameter, int level);

// A number whose bytes lie in the window; false leaves it to
// blk_decode_number (bytes across blocks or missing, a bad width).
__attribute__((always_inline)) inline bool blk_number_in_window(BlockDecoder *d, int width, lua_Number *v) {
    const unsigned char *p = d->next;
    auto room = static_cast<size_t>(d->end - p);
    // The integer widths 0, 1, 2 and 4 without a branch on the width, which
    // varies from value to value: 8 bytes are loaded and the field masked.
    constexpr uint64_t masks[8] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0};
    constexpr unsigned integer_widths =
        1u << BLK_NUM_ZERO | 1u << BLK_NUM_BYTE | 1u << BLK_NUM_WORD | 1u << BLK_NUM_DWORD;
    if (room >= 8 && width < 8 && (integer_widths >> width & 1u) != 0) {
        uint64_t field = tlv::le_load_u64(p) & masks[width];
        // Only the 4-byte form is signed.
        auto low = static_cast<uint32_t>(field);
        int64_t value = width == BLK_NUM_DWORD ? static_cast<int64_t>(static_cast<int32_t>(low))
                                               : static_cast<int64_t>(field);
        *v = static_cast<lua_Number>(value);
        d->next = p + width;
        return true;
    }
    switch (width) {
    case BLK_NUM_ZERO:
        *v = 0;
        return true;
    case BLK_NUM_BYTE:
        if (room < 1) return false;
        *v = p[0];
        d->next = p + 1;
        return true;
    case BLK_NUM_WORD:
        if (room < 2) return false;
        *v = tlv::le_load_u16(p);
        d->next = p + 2;
        return true;
    case BLK_NUM_DWORD:
        if (room < 4) return false;
        *v = static_cast<int32_t>(tlv::le_load_u32(p));
        d->next = p + 4;
        return true;
    case BLK_NUM_REAL:
        if (room < 8) return false;
        *v = tlv::le_load_double(p);
        d->next = p + 8;
        return true;
    default:
        return false;
    }
}

// Light userdata, long strings and tables.
__attribute__((noinline)) void blk_decode_value_other(lua_State *L, BlockDecoder *d, int type_byte, int level) {
    int parameter = type_byte >> 3;
    switch (type_byte & 7) {
    case BLK_USERDATA:
        lua_pushlightuserdata(L, blk_decode_address(L, d));
        break;
    case BLK_LONG_STRING: {
        unsigned char scratch[4];
        uint32_t length;
        if (parameter == 2)
            length = tlv::le_load_u16(blk_read_field(L, d, scratch, 2, 550));
        else if (parameter == 4)
            length = tlv::le_load_u32(blk_read_field(L, d, scratch, 4, 559));
        else
            blk_stream_error(L, d, 555);
        blk_decode_string(L, d, length);
        break;
    }
    case BLK_TABLE:
        blk_decode_table(L, d, parameter, level + 1);
        break;
    default:
        // Type code 7 stands for no value; only the top level lets it pass.
        break;
    }
}

// Pushes the value of a type byte; the small kinds are decoded in line.
__attribute__((always_inline)) inline void blk_decode_value(lua_State *L, BlockDecoder *d, int type_byte,
                                                            int level) {
    int parameter = type_byte >> 3;
    switch (type_byte & 7) {
    case BLK_NIL:
        lua_pushnil(L);
        break;
    case BLK_BOOLEAN:
        lua_pushboolean(L, parameter);
        break;
    case BLK_NUMBER: {
        lua_Number v;
        if (!blk_number_in_window(d, parameter, &v)) v = blk_decode_number(L, d, parameter);
        lua_pushnumber(L, v);
        break;
    }
    case BLK_SHORT_STRING:
        blk_decode_string(L, d, static_cast<uint32_t>(parameter));
        break;
    default:
        blk_decode_value_other(L, d, type_byte, level);
        break;
    }
}

// The type byte of an array value, a key or a value of a table.
inline int blk_table_type_byte(lua_State *L, BlockDecoder *d) {
    int byte;
    if (!blk_read_byte(d, &byte)) blk_stream_error(L, d, 577);
    if ((byte & 7) == BLK_TYPE_NONE) blk_stream_error(L, d, BLK_LINE_NO_VALUE_IN_TABLE);
    return byte;
}

// The count behind 0xFE: a number value that must be a whole count, negative,
// infinite, NaN and out-of-range counts being refused.
int32_t blk_decode_count(lua_State *L, BlockDecoder *d) {
    int byte;
    if (!blk_read_byte(d, &byte) || (byte & 7) != BLK_NUMBER) blk_stream_error(L, d, 506);
    lua_Number count = blk_decode_number(L, d, byte >> 3);
    if (!(count >= 0 && count < 2147483648.0)) blk_stream_error(L, d, 506);
    return static_cast<int32_t>(count);
}

// The hash part from a key whose type byte is read, stored pair by pair into
// the table on the stack top.
void blk_decode_pairs(lua_State *L, BlockDecoder *d, int key_byte, int level) {
    while ((key_byte & 7) != BLK_NIL) {  // the nil key ends the table
        blk_decode_value(L, d, key_byte, level);
        blk_decode_value(L, d, blk_table_type_byte(L, d), level);
        lua_rawset(L, -3);
        key_byte = blk_table_type_byte(L, d);
    }
}

// Makes the table of `count` array values and `pairs` pairs gathered on the
// stack from slot base on, storing them in stream order (a later key
// replaces an earlier entry), and leaves it alone at base.
void blk_store_gathered(lua_State *L, int base, int32_t count, int pairs, int hash_hint) {
    lua_createtable(L, count, hash_hint);
    int table = lua_gettop(L);
    for (int32_t i = 0; i < count; ++i) {
        if (lua_type(L, base + i) == LUA_TNIL) continue;  // a nil stores nothing
        lua_pushvalue(L, base + i);
        lua_rawseti(L, table, i + 1);
    }
    for (int key = base + count; key < base + count + 2 * pairs; key += 2) {
        lua_pushvalue(L, key);
        lua_pushvalue(L, key + 1);
        lua_rawset(L, table);
    }
    if (table == base) return;  // nothing was gathered
    lua_replace(L, base);
    lua_settop(L, base);
}

// level is the table's own nesting level, 1 for a top-level table.
void blk_decode_table(lua_State *L, BlockDecoder *d, int parameter, int level) {
    if (level > BLK_DECODE_DEPTH_LIMIT)
        blk_decode_fail(L, d, "serialize stream nested too deep (limit is %d levels)", BLK_DECODE_DEPTH_LIMIT);
    int32_t count = parameter == BLK_COUNT_FOLLOWS ? blk_decode_count(L, d) : parameter;
    if (count <= BLK_GATHER_ARRAY && lua_checkstack(L, BLK_GATHER_STACK)) {
        int base = lua_gettop(L) + 1;
        for (int32_t i = 0; i < count; ++i) {
            int byte = blk_table_type_byte(L, d);
            blk_decode_value(L, d, byte, level);
        }
        for (int pairs = 0;; ++pairs) {
            int byte = blk_table_type_byte(L, d);
            if ((byte & 7) == BLK_NIL) {
                blk_store_gathered(L, base, count, pairs, pairs);
                return;
            }
            if (pairs == BLK_GATHER_PAIRS) {
                // A larger hash part: what is gathered goes in, the rest
                // straight after.
                blk_store_gathered(L, base, count, pairs, 2 * pairs);
                blk_decode_pairs(L, d, byte, level);
                return;
            }
            blk_decode_value(L, d, byte, level);
            blk_decode_value(L, d, blk_table_type_byte(L, d), level);
        }
    }
    if (!lua_checkstack(L, BLK_TABLE_STACK)) blk_stack_refused(L, d);
    // Every array value takes at least one byte: a count beyond the bytes
    // left cannot be filled and must not size the table.
    uint32_t left = blk_left(d);
    lua_createtable(L, static_cast<uint32_t>(count) > left ? static_cast<int>(left) : count, 0);
    for (int32_t i = 1; i <= count; ++i) {
        int byte = blk_table_type_byte(L, d);
        if ((byte & 7) == BLK_NIL) continue;  // a nil stores nothing
        blk_decode_value(L, d, byte, level);
        lua_rawseti(L, -2, i);
    }
    blk_decode_pairs(L, d, blk_table_type_byte(L, d), level);
}

// Decodes every top-level value onto a cleared stack and returns their count.
int blk_decode_all(lua_State *L, BlockDecoder *d) {
    int pushed = 0;
    int room = BLK_TOP_STACK_FIRST;
    int byte;
    while (blk_read_byte(d, &byte)) {
        if ((byte & 7) == BLK_TYPE_NONE) continue;
        if (pushed == room) {
            // A fixed step keeps every stream whose values fit the runtime's
            // own limit; the last slots below it are taken one at a time.
            if (lua_checkstack(L, BLK_TOP_STACK_STEP))
                room += BLK_TOP_STACK_STEP;
            else if (lua_checkstack(L, 1))
                room += 1;
            else
                blk_stack_refused(L, d);
        }
        blk_decode_value(L, d, byte, 0);
        ++pushed;
    }
    return pushed;
}

// unpack decodes under a protected call of itself, told apart by this
// marker: the running function is at hand, whereas pushing a new C function
// could fail for memory before the chain is safe.
const char blk_unpack_inner = 0;

void *blk_unpack_marker() { return const_cast<char *>(&blk_unpack_inner); }

}  // namespace

int blk_unpack(lua_State *L) {
    if (lua_gettop(L) == 2 && lua_touserdata(L, 2) == blk_unpack_marker()) {
        auto *d = static_cast<BlockDecoder *>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        return blk_decode_all(L, d);
    }
    auto *head = static_cast<BlockNode *>(lua_touserdata(L, 1));
    if (head == nullptr) return luaL_error(L, "Need a block to unpack");
    lua_settop(L, 0);
    BlockDecoder d;
    blk_reader_open_chain(&d.reader, head);
    blk_decoder_open(&d);
    // Errors the runtime raises by itself (a NaN key, memory exhausted) come
    // back here, so the rest of the chain is freed before they go on.
    lua_Debug running;
    lua_getstack(L, 0, &running);
    lua_getinfo(L, "f", &running);
    lua_pushlightuserdata(L, &d);
    lua_pushlightuserdata(L, blk_unpack_marker());
    int status = lua_pcall(L, 2, LUA_MULTRET, 0);
    blk_decoder_release(&d);
    if (status != 0) return lua_error(L);
    return lua_gettop(L);
}

// A flat buffer is only read and the decoder holds nothing of its own in
// flat mode, so an error can leave at once.
int blk_deserialize(lua_State *L) {
    auto *flat = static_cast<const unsigned char *>(lua_touserdata(L, 1));
    if (flat == nullptr) return luaL_error(L, "deserialize null pointer");
    lua_settop(L, 0);
    BlockDecoder d;
    blk_reader_open_flat(&d.reader, flat);
    blk_decoder_open(&d);
    return blk_decode_all(L, &d);
}
