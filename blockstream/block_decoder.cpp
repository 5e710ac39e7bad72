// Block stream decoder: unpack and deserialize rebuild the values of a chain
// or of a flat buffer on the Lua stack. Nested tables are read with an
// explicit stack of frames, so the C stack a call takes does not grow with
// nesting. Malformed input gets one fixed message that carries the bytes
// still unread and a line code naming the check; the chain that unpack
// consumes is gone whatever the outcome.
#include <cstdint>
#include <cstring>

#include "../common/heap.hpp"
#include "../common/key_cache.hpp"
#include "../common/hot.hpp"
#include "../common/little_endian.hpp"
#include "block_chain.hpp"
#include "block_decoder.hpp"
#include "block_format.hpp"
#include "block_stream.hpp"

namespace {

// The window on the bytes that the reader has next in one piece.
void blk_read_open_window(BlockDecoder *d) {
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
    d->cursor = start;
    d->end = start + span;
}

// Hands what the window consumed over to the reader.
void blk_read_sync_window(BlockDecoder *d) {
    auto used = static_cast<uint32_t>(d->cursor - d->base);
    d->reader.offset += used;
    d->reader.left -= used;
    d->base = d->cursor;
}

inline uint32_t blk_read_left(const BlockDecoder *d) {
    return d->reader.left - static_cast<uint32_t>(d->cursor - d->base);
}

// Malformed input: the count of bytes still unread and the check's line.
[[noreturn]] __attribute__((noinline, cold)) void blk_stream_error(lua_State *L, BlockDecoder *d, int line) {
    int left = static_cast<int>(blk_read_left(d));
    blk_raise(L, &d->call, BLK_MSG_STREAM, left, line);
}

// Past the window: the reader moves on (freeing the block it leaves, or
// gathering bytes that cross blocks into scratch) and a new window opens.
__attribute__((noinline)) const unsigned char *blk_read_bytes_slow(BlockDecoder *d, unsigned char *scratch,
                                                                   uint32_t n) {
    blk_read_sync_window(d);
    const unsigned char *p = blk_reader_take(&d->reader, scratch, n);
    blk_read_open_window(d);
    return p;
}

// The n bytes, or NULL when fewer are left (nothing is then consumed). Only
// a read that crosses blocks writes to scratch, which then needs n bytes.
inline const unsigned char *blk_read_bytes(BlockDecoder *d, unsigned char *scratch, uint32_t n) {
    if (static_cast<size_t>(d->end - d->cursor) >= n) {
        const unsigned char *p = d->cursor;
        d->cursor += n;
        return p;
    }
    return blk_read_bytes_slow(d, scratch, n);
}

// One byte always lies in one block, so no scratch is needed.
inline bool blk_read_byte(BlockDecoder *d, int *byte) {
    if (d->cursor != d->end) {
        *byte = *d->cursor++;
        return true;
    }
    const unsigned char *p = blk_read_bytes_slow(d, nullptr, 1);
    if (p == nullptr) return false;
    *byte = *p;
    return true;
}

inline const unsigned char *blk_read_field(lua_State *L, BlockDecoder *d, unsigned char *scratch, uint32_t n,
                                           int line) {
    const unsigned char *p = blk_read_bytes(d, scratch, n);
    if (p == nullptr) blk_stream_error(L, d, line);
    return p;
}

// The slow switch of numbers: a width whose bytes lie across blocks, near
// the window's end or are missing, and the widths that do not exist.
lua_Number blk_read_number(lua_State *L, BlockDecoder *d, int width) {
    unsigned char scratch[BLK_NUM_REAL];
    switch (width) {
    case BLK_NUM_ZERO:
        return 0;
    case BLK_NUM_BYTE:
        return *blk_read_field(L, d, scratch, BLK_NUM_BYTE, BLK_LINE_NUM_BYTE);
    case BLK_NUM_WORD:
        return tlv::le_load_u16(blk_read_field(L, d, scratch, BLK_NUM_WORD, BLK_LINE_NUM_WORD));
    case BLK_NUM_DWORD:
        return static_cast<int32_t>(tlv::le_load_u32(blk_read_field(L, d, scratch, BLK_NUM_DWORD, BLK_LINE_NUM_DWORD)));
    case BLK_NUM_REAL:
        return tlv::le_load_double(blk_read_field(L, d, scratch, BLK_NUM_REAL, BLK_LINE_NUM_REAL));
    default:
        blk_stream_error(L, d, BLK_LINE_NUM_WIDTH);
    }
}

// The fast path of numbers: every width while the window holds the widest
// field; the integer widths without a branch on the width, which varies from
// value to value: 8 bytes are loaded and the field masked. False leaves the
// number to blk_read_number.
TLV_HOT bool blk_read_number_fast(BlockDecoder *d, int width, lua_Number *v) {
    const unsigned char *p = d->cursor;
    if (static_cast<size_t>(d->end - p) < static_cast<size_t>(BLK_NUM_REAL)) return false;
    static constexpr uint64_t masks[BLK_NUM_REAL] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0};
    constexpr unsigned integer_widths =
        1u << BLK_NUM_ZERO | 1u << BLK_NUM_BYTE | 1u << BLK_NUM_WORD | 1u << BLK_NUM_DWORD;
    if (width < BLK_NUM_REAL && (integer_widths >> width & 1u) != 0) {
        uint64_t field = tlv::le_load_u64(p) & masks[width];
        // Only the 4-byte form is signed.
        auto low = static_cast<uint32_t>(field);
        int64_t value = width == BLK_NUM_DWORD ? static_cast<int64_t>(static_cast<int32_t>(low))
                                               : static_cast<int64_t>(field);
        *v = static_cast<lua_Number>(value);
        d->cursor = p + width;
        return true;
    }
    if (width != BLK_NUM_REAL) return false;
    *v = tlv::le_load_double(p);
    d->cursor = p + BLK_NUM_REAL;
    return true;
}

// The field is zero-extended: the encoder refuses every address that does
// not fit in 4 bytes, so nothing was cut off.
void *blk_read_address(lua_State *L, BlockDecoder *d) {
    unsigned char scratch[BLK_ADDRESS_BYTES];
    uintptr_t address = tlv::le_load_u32(blk_read_field(L, d, scratch, BLK_ADDRESS_BYTES, BLK_LINE_USERDATA));
    return reinterpret_cast<void *>(address);
}

// A string that crosses blocks and fits here is gathered in the frame of
// blk_read_string_across.
constexpr uint32_t BLK_LOCAL_SCRATCH = 256;

// A string that crosses blocks (chain mode only: a flat window holds every
// byte left). Kept out of line so that the walk's frame does not carry the
// local area.
__attribute__((noinline)) void blk_read_string_across(lua_State *L, BlockDecoder *d, uint32_t length) {
    unsigned char local[BLK_LOCAL_SCRATCH];
    if (length <= BLK_LOCAL_SCRATCH) {
        const unsigned char *p = blk_read_bytes_slow(d, local, length);
        lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
        return;
    }
    // The area is kept for the next long string and freed with the call's
    // record; unpack runs the decoder under a protected call, so it is freed
    // too when lua_pushlstring raises.
    BlockCall *call = &d->call;
    if (length > call->scratch_size) {
        // Doubling, while the bytes left could still fill it.
        uint32_t doubled = call->scratch_size * 2;
        uint32_t size = doubled > length && doubled <= blk_read_left(d) ? doubled : length;
        tlv::heap_free(call->scratch);
        call->scratch = nullptr;
        call->scratch_size = 0;
        call->scratch = static_cast<unsigned char *>(tlv::heap_malloc(size));
        if (call->scratch == nullptr) blk_raise(L, call, BLK_MSG_NO_SCRATCH, static_cast<int>(length));
        call->scratch_size = size;
    }
    const unsigned char *p = blk_read_bytes_slow(d, call->scratch, length);
    lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
}

inline void blk_read_string(lua_State *L, BlockDecoder *d, uint32_t length) {
    // The window never reaches past the bytes left.
    if (length <= static_cast<size_t>(d->end - d->cursor)) {
        const unsigned char *p = d->cursor;
        d->cursor += length;
        lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
        return;
    }
    // Before anything is allocated: a 4-byte length can claim 4 GiB.
    if (length > blk_read_left(d)) blk_stream_error(L, d, BLK_LINE_STRING_BYTES);
    blk_read_string_across(L, d, length);
}

// Light userdata and long strings. Type code 7 stands for no value and
// never comes here: only the top level lets it pass, without a call.
__attribute__((noinline)) void blk_read_other(lua_State *L, BlockDecoder *d, int type_byte) {
    int parameter = blk_parameter(type_byte);
    if (blk_type_code(type_byte) == BLK_USERDATA) {
        lua_pushlightuserdata(L, blk_read_address(L, d));
        return;
    }
    unsigned char scratch[BLK_LONG_WIDTH_DWORD];
    uint32_t length;
    if (parameter == BLK_LONG_WIDTH_WORD)
        length = tlv::le_load_u16(blk_read_field(L, d, scratch, BLK_LONG_WIDTH_WORD, BLK_LINE_LONG_WORD));
    else if (parameter == BLK_LONG_WIDTH_DWORD)
        length = tlv::le_load_u32(blk_read_field(L, d, scratch, BLK_LONG_WIDTH_DWORD, BLK_LINE_LONG_DWORD));
    else
        blk_stream_error(L, d, BLK_LINE_LONG_WIDTH);
    blk_read_string(L, d, length);
}

// Pushes the value of a type byte, the small kinds decoded in line, and
// gives true; a table pushes nothing and gives false, for the caller to open
// (the tests of the type code tell it apart at no cost).
TLV_HOT bool blk_read_scalar(lua_State *L, BlockDecoder *d, int type_byte) {
    int parameter = blk_parameter(type_byte);
    int code = blk_type_code(type_byte);
    // Numbers and short strings first, tested one by one: the bulk of most
    // streams, and cheaper so than through a jump table.
    if (code == BLK_NUMBER) {
        lua_Number v;
        if (!blk_read_number_fast(d, parameter, &v)) v = blk_read_number(L, d, parameter);
        lua_pushnumber(L, v);
        return true;
    }
    if (code == BLK_SHORT_STRING) {
        blk_read_string(L, d, static_cast<uint32_t>(parameter));
        return true;
    }
    if (code == BLK_TABLE) return false;
    if (code == BLK_NIL) {
        lua_pushnil(L);
    } else if (code == BLK_BOOLEAN) {
        lua_pushboolean(L, parameter);
    } else {
        blk_read_other(L, d, type_byte);
    }
    return true;
}

// The walk of a table. Small tables are gathered on the stack first and
// made when they end, with the exact size of both parts (the stream does not
// say how many pairs follow, and a hash part grown pair by pair is rebuilt
// at every power of two); larger ones are made at once and filled in place,
// the table on the stack top with a pending key above it. In a flat buffer
// a small table whose pairs are scalars is counted ahead and filled in place
// too (blk_read_presize_gathered).
//
// A table of up to BLK_GATHER_ARRAY array values is gathered, with up to
// BLK_GATHER_PAIRS of its pairs; a larger hash part goes on in place.
constexpr int32_t BLK_GATHER_ARRAY = 16;
constexpr int BLK_GATHER_PAIRS = 16;
// A gathered frame's slots: its values, then the table and a key and value
// copied above it while it is made.
constexpr int BLK_GATHER_STACK = BLK_GATHER_ARRAY + 2 * BLK_GATHER_PAIRS + 3;
// A frame filled in place holds its table and a pending key while a value is
// decoded: three slots with that value.
constexpr int BLK_TABLE_STACK = 3;
// What the deepest table takes filled in place: its table and a pending key
// at every frame, and the value being read.
constexpr int BLK_TABLE_STACK_IN_PLACE = 2 * BLK_DECODE_DEPTH_LIMIT + BLK_TABLE_STACK;
// The most that one top-level table can take: every frame gathered.
constexpr int BLK_TABLE_STACK_MOST = BLK_DECODE_DEPTH_LIMIT * BLK_GATHER_STACK;
// The most stack slots a Lua 5.1 or LuaJIT C function may hold
// (LUAI_MAXCSTACK of both).
constexpr int BLK_LUA_STACK_LIMIT = 8000;

// Where a frame goes on when the table it met as a value or a key has ended:
// the one resume state of the walk, switched on at its loop head. The table
// that ended is on the stack top in every state but BLK_DECODE_RESUME_ARRAY, which
// also starts the frame.
enum BlockDecodeResume : int8_t {
    BLK_DECODE_RESUME_ARRAY,        // the array values from filled + 1 on
    BLK_DECODE_RESUME_ARRAY_TABLE,  // array value filled + 1 ended
    BLK_DECODE_RESUME_KEY_TABLE,    // a key ended: its value is next
    BLK_DECODE_RESUME_VALUE_TABLE,  // the value of the key below it ended
};

// One open table of the walk.
struct BlockDecodeFrame {
    int32_t count;   // array values
    int32_t filled;  // array values read so far
    int32_t base;    // gathered: the stack slot of the first value; 0: filled in place
    int16_t pairs;   // gathered: pairs read so far
    BlockDecodeResume resume;
    int8_t number_keys;  // gathered: 1 once a key was a number
};

// Whether the n key bytes at p, with a whole word readable past each of
// them, are those of the entry: word by word, the last word masked.
inline bool blk_read_key_equal(const unsigned char *p, const BlockCachedKey *k, uint32_t n) {
    uint64_t diff = 0;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) diff |= tlv::le_load_u64(p + i) ^ tlv::le_load_u64(k->bytes + i);
    if (i < n) diff |= (tlv::le_load_u64(p + i) ^ tlv::le_load_u64(k->bytes + i)) & (~uint64_t{0} >> (64 - 8 * (n - i)));
    return diff == 0;
}

// A key of the frame: a short string through the key cache when there is
// one and its bytes lie in the window; anything else as blk_read_scalar,
// a number marking the frame.
TLV_HOT bool blk_read_key(lua_State *L, BlockDecoder *d, BlockDecodeFrame *f, int type_byte) {
    auto length = static_cast<uint32_t>(blk_parameter(type_byte));
    if (blk_type_code(type_byte) != BLK_SHORT_STRING || d->key_slots == 0 || length == 0 ||
        length > static_cast<size_t>(d->end - d->cursor)) {
        if (blk_type_code(type_byte) == BLK_NUMBER) f->number_keys = 1;
        return blk_read_scalar(L, d, type_byte);
    }
    const unsigned char *p = d->cursor;
    // Whole words can be read in the window from p on: what the compare and
    // the copy need, else they go by the length.
    bool words = static_cast<size_t>(d->end - p) >= static_cast<size_t>(BLK_CACHED_KEY_BYTES);
    d->cursor += length;
    uint32_t h = tlv::key_class(p, length, BLK_KEY_CACHE_BITS);
    BlockCachedKey *k = &d->keys[h];
    int slot = d->key_slots + static_cast<int>(h);
    if (k->length == length &&
        (words ? blk_read_key_equal(p, k, length) : std::memcmp(k->bytes, p, length) == 0)) {
        lua_pushvalue(L, slot);
        return true;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
    lua_pushvalue(L, -1);
    lua_replace(L, slot);
    if (words) {
        std::memcpy(k->bytes, p, BLK_CACHED_KEY_BYTES);
    } else {
        // The word compare reads the entry's bytes past the key, masked: they
        // are given a value, so that no read is of bytes never written.
        std::memcpy(k->bytes, p, length);
        std::memset(k->bytes + length, 0, BLK_CACHED_KEY_BYTES - length);
    }
    k->length = length;
    return true;
}

// The type byte of an array value, a key or a value of a table.
inline int blk_read_table_type_byte(lua_State *L, BlockDecoder *d) {
    int byte;
    if (!blk_read_byte(d, &byte)) blk_stream_error(L, d, BLK_LINE_TABLE_ENDS);
    if (blk_type_code(byte) == BLK_TYPE_NONE) blk_stream_error(L, d, BLK_LINE_NO_VALUE_IN_TABLE);
    return byte;
}

// The count behind 0xFE: a number value, truncated toward zero to signed 32
// bits. NaN, the infinities and counts outside that range are refused; a
// count below 1 reads no array value.
int32_t blk_read_count(lua_State *L, BlockDecoder *d) {
    int byte;
    if (!blk_read_byte(d, &byte) || blk_type_code(byte) != BLK_NUMBER) blk_stream_error(L, d, BLK_LINE_COUNT);
    lua_Number count = blk_read_number(L, d, blk_parameter(byte));
    if (!(count >= BLK_COUNT_LOWEST && count < BLK_COUNT_BEYOND)) blk_stream_error(L, d, BLK_LINE_COUNT);
    auto n = static_cast<int32_t>(count);
    return n < 0 ? 0 : n;
}

// Makes the table of `count` array values and `pairs` pairs gathered on the
// stack from slot base on, storing them as in stream order (a later key
// replaces an earlier entry), and leaves it alone at base. number_keys: some
// key is a number, which may name an array slot.
void blk_read_make_gathered(lua_State *L, int base, int32_t count, int pairs, int hash_hint, bool number_keys) {
    lua_createtable(L, count, hash_hint);
    int table = lua_gettop(L);
    if (table == base) return;  // nothing was gathered
    int array_end = base + count;
    if (number_keys) {
        // A pair may replace an array value: the array first.
        for (int32_t i = 0; i < count; ++i) {
            if (lua_type(L, base + i) == LUA_TNIL) continue;  // a nil stores nothing
            lua_pushvalue(L, base + i);
            lua_rawseti(L, table, i + 1);
        }
        array_end = base;
    }
    for (int key = base + count; key < table; key += 2) {
        lua_pushvalue(L, key);
        lua_pushvalue(L, key + 1);
        lua_rawset(L, table);
    }
    if (array_end == base) {
        lua_replace(L, base);
        lua_settop(L, base);
        return;
    }
    // The array values, when no key can name their slots: the table goes
    // below them and takes them from the top, last first. Each lands in its
    // own slot of the array part, made with their count, so the order
    // changes nothing, and a nil stores nothing.
    if (pairs != 0) {
        lua_replace(L, array_end);
        lua_settop(L, array_end);
    }
    lua_insert(L, base);
    for (int32_t i = count; i > 0; --i) lua_rawseti(L, base, i);
}

// Looking ahead of the decoder in a flat buffer, without consuming: how many
// pairs a gathered table has left, so that it can be made at once.
//
// The bytes that follow the type byte of a scalar of fixed size: a nil, a
// boolean, a number of a width that exists, a light userdata, a short
// string. BLK_LOOK_LONG for a long string, whose length field says;
// BLK_LOOK_NO_SCALAR for a table, no value, or a width the decoder refuses.
constexpr int8_t BLK_LOOK_NO_SCALAR = -1;
constexpr int8_t BLK_LOOK_LONG = -2;

constexpr int8_t blk_look_fixed_size(int type_byte) {
    int parameter = blk_parameter(type_byte);
    switch (blk_type_code(type_byte)) {
    case BLK_NIL:
    case BLK_BOOLEAN:
        return 0;
    case BLK_NUMBER:
        return parameter == BLK_NUM_ZERO || parameter == BLK_NUM_BYTE || parameter == BLK_NUM_WORD ||
                       parameter == BLK_NUM_DWORD || parameter == BLK_NUM_REAL
                   ? static_cast<int8_t>(parameter)
                   : BLK_LOOK_NO_SCALAR;
    case BLK_USERDATA:
        return BLK_ADDRESS_BYTES;
    case BLK_SHORT_STRING:
        return static_cast<int8_t>(parameter);
    case BLK_LONG_STRING:
        return BLK_LOOK_LONG;
    default:
        return BLK_LOOK_NO_SCALAR;
    }
}

struct BlockFixedSizes {
    int8_t size[256];
};

constexpr BlockFixedSizes blk_look_fixed_sizes() {
    BlockFixedSizes t{};
    for (int b = 0; b < 256; ++b) t.size[b] = blk_look_fixed_size(b);
    return t;
}

// The bytes of the scalar whose type byte is at p, that byte included, when
// they lie before end (p < end); else 0, as for no scalar.
TLV_HOT ptrdiff_t blk_look_scalar(const unsigned char *p, const unsigned char *end, const BlockFixedSizes &fixed) {
    ptrdiff_t room = end - p;
    int size = fixed.size[p[0]];
    if (size >= 0) return size < room ? size + 1 : 0;
    if (size == BLK_LOOK_NO_SCALAR) return 0;
    int width = blk_parameter(p[0]);
    uint32_t length;
    if (width == BLK_LONG_WIDTH_WORD && room > BLK_LONG_WIDTH_WORD)
        length = tlv::le_load_u16(p + 1);
    else if (width == BLK_LONG_WIDTH_DWORD && room > BLK_LONG_WIDTH_DWORD)
        length = tlv::le_load_u32(p + 1);
    else
        return 0;
    auto bytes = static_cast<uint64_t>(1 + width) + length;
    return bytes <= static_cast<uint64_t>(room) ? static_cast<ptrdiff_t>(bytes) : 0;
}

// The pairs of the hash part that starts at the decoder's position, counted
// ahead of it in the window: when the nil key comes within BLK_GATHER_PAIRS
// pairs of scalars, their count; else -1 (a table among them, bytes the
// decoder refuses, the end of the window first).
TLV_HOT int blk_look_count_pairs(const BlockDecoder *d) {
    static constexpr BlockFixedSizes fixed = blk_look_fixed_sizes();
    const unsigned char *p = d->cursor;
    const unsigned char *end = d->end;
    for (int pairs = 0; p != end; ++pairs) {
        if (blk_type_code(*p) == BLK_NIL) return pairs;
        ptrdiff_t key = blk_look_scalar(p, end, fixed);
        if (pairs == BLK_GATHER_PAIRS || key == 0 || key == end - p) return -1;
        ptrdiff_t value = blk_look_scalar(p + key, end, fixed);
        if (value == 0) return -1;
        p += key + value;
    }
    return -1;
}

// After this many counts in a row that found a table among the pairs, only
// every BLK_LOOK_RETRY-th gathered table is counted until one is made at
// once: where every record holds a table, counting would cost without
// saving.
constexpr uint8_t BLK_LOOK_FAILURES = 4;
constexpr uint8_t BLK_LOOK_RETRY = 16;

// Whether a gathered frame whose array part is read, with a pair next, is
// counted ahead (blk_read_presize_gathered).
inline bool blk_read_presize_now(BlockDecoder *d) {
    return d->look_failures < BLK_LOOK_FAILURES || ++d->look_skipped % BLK_LOOK_RETRY == 0;
}

// A gathered frame whose array part is read, with a pair next: when its
// pairs are scalars and end within the gathered limit (counted ahead), the
// table is made now, with the array values, of the size it would be made
// with at its end, and its pairs are stored as they are read, in the same
// order. The table is the same, to the layout of its hash part and so the
// order `next` gives; no pair is copied once more on the stack.
__attribute__((noinline)) void blk_read_presize_gathered(lua_State *L, BlockDecoder *d, BlockDecodeFrame *f) {
    int pairs = blk_look_count_pairs(d);
    if (pairs < 0) {
        if (d->look_failures < BLK_LOOK_FAILURES) ++d->look_failures;
        return;
    }
    d->look_failures = 0;
    int base = f->base;
    lua_createtable(L, f->count, pairs);
    if (f->count > 0) {
        // As blk_read_make_gathered stores an array that no key can name:
        // the table below its values, taken from the top. Keys read later
        // that name an array slot replace its value, as there.
        lua_insert(L, base);
        for (int32_t i = f->count; i > 0; --i) lua_rawseti(L, base, i);
    }
    f->base = 0;
}

// Opens frame f of the walk for a table whose type byte is read: its count,
// then room to gather it, or the table itself with room to fill it. A table
// nested deeper than BLK_DECODE_DEPTH_LIMIT levels, whose frame would lie
// past the walk's array (`too_deep`), is refused before its count is read.
TLV_HOT void blk_read_open_frame(lua_State *L, BlockDecoder *d, BlockDecodeFrame *f, bool too_deep, int parameter) {
    if (too_deep) blk_raise(L, &d->call, BLK_MSG_DECODE_DEPTH, BLK_DECODE_DEPTH_LIMIT);
    int32_t count = parameter == BLK_COUNT_FOLLOWS ? blk_read_count(L, d) : parameter;
    f->count = count;
    f->filled = 0;
    f->pairs = 0;
    f->resume = BLK_DECODE_RESUME_ARRAY;
    f->number_keys = 0;
    // A gathered frame holds its slots while the frames below it are read:
    // near the interpreter's limit it would leave them too little, where
    // filled in place they fit.
    if (count <= BLK_GATHER_ARRAY) {
        int top = lua_gettop(L);
        if (top + BLK_GATHER_STACK + BLK_TABLE_STACK_IN_PLACE <= BLK_LUA_STACK_LIMIT &&
            lua_checkstack(L, BLK_GATHER_STACK)) {
            f->base = top + 1;
            return;
        }
    }
    if (!lua_checkstack(L, BLK_TABLE_STACK)) blk_raise(L, &d->call, BLK_MSG_DECODE_STACK);
    f->base = 0;
    // Every array value takes at least one byte: a count beyond the bytes
    // left cannot be filled and must not size the table.
    uint32_t left = blk_read_left(d);
    lua_createtable(L, static_cast<uint32_t>(count) > left ? static_cast<int>(left) : count, 0);
}

// Reads the frame's array values until one is a table, which gives true
// with its type byte in *table_byte; false when the array part is done.
TLV_HOT bool blk_read_array_part(lua_State *L, BlockDecoder *d, BlockDecodeFrame *f, int *table_byte) {
    const int32_t count = f->count;
    if (f->filled >= count) return false;
    int byte = 0;
    // i is the 1-based index of the array value being read.
    int32_t i = f->filled + 1;
    if (f->base == 0) {
        for (; i <= count; ++i) {
            byte = blk_read_table_type_byte(L, d);
            if (blk_type_code(byte) == BLK_NIL) continue;  // a nil stores nothing
            if (!blk_read_scalar(L, d, byte)) break;
            lua_rawseti(L, -2, i);
        }
    } else {
        for (; i <= count; ++i) {
            byte = blk_read_table_type_byte(L, d);
            if (!blk_read_scalar(L, d, byte)) break;
        }
    }
    f->filled = i - 1;
    if (i > count) return false;
    f->resume = BLK_DECODE_RESUME_ARRAY_TABLE;
    *table_byte = byte;
    return true;
}

// Reads the value of the key on the stack top and stores the pair (or
// counts it, gathered), giving false; a value that is a table gives true as
// blk_read_array_part does. base and pairs are the frame's, kept by the
// caller.
TLV_HOT bool blk_read_pair_value(lua_State *L, BlockDecoder *d, BlockDecodeFrame *f,
                                 int base, int *pairs, int *table_byte) {
    int byte = blk_read_table_type_byte(L, d);
    if (!blk_read_scalar(L, d, byte)) {
        f->resume = BLK_DECODE_RESUME_VALUE_TABLE;
        *table_byte = byte;
        return true;
    }
    if (base == 0)
        lua_rawset(L, -3);
    else
        ++*pairs;
    return false;
}

// The value of a key that was a table, which has ended: rare, and kept out
// of the walk's frame.
__attribute__((noinline)) bool blk_read_value_of_table_key(lua_State *L, BlockDecoder *d, BlockDecodeFrame *f,
                                                           int *table_byte) {
    int pairs = f->pairs;
    bool met = blk_read_pair_value(L, d, f, f->base, &pairs, table_byte);
    f->pairs = static_cast<int16_t>(pairs);
    return met;
}

// Reads the frame's pairs until a key or a value is a table, which gives
// true as blk_read_array_part does; the nil key ends the table, which then
// is made if it was gathered, and gives false.
TLV_HOT bool blk_read_hash_part(lua_State *L, BlockDecoder *d, BlockDecodeFrame *f, int *table_byte) {
    int base = f->base;
    int pairs = f->pairs;
    for (;;) {
        int byte = blk_read_table_type_byte(L, d);
        if (blk_type_code(byte) == BLK_NIL) {
            if (base != 0) blk_read_make_gathered(L, base, f->count, pairs, pairs, f->number_keys != 0);
            return false;
        }
        if (base != 0 && pairs == BLK_GATHER_PAIRS) {
            // A larger hash part: what is gathered goes in, the rest
            // straight after.
            blk_read_make_gathered(L, base, f->count, pairs, 2 * pairs, f->number_keys != 0);
            base = f->base = 0;
        }
        if (!blk_read_key(L, d, f, byte)) {
            f->resume = BLK_DECODE_RESUME_KEY_TABLE;
            *table_byte = byte;
            break;
        }
        if (blk_read_pair_value(L, d, f, base, &pairs, table_byte)) break;
    }
    f->pairs = static_cast<int16_t>(pairs);
    return true;
}

// A table's stream bytes left from which a key cache pays: setting it up
// costs about what a few dozen keys save.
constexpr uint32_t BLK_KEY_CACHE_FROM = 4096;

// The key cache of a top-level table: its slots go below the table, and
// with it once the table is made. With a short rest of the stream, or near
// the interpreter's limit of stack slots, the table is read without a cache,
// so that the cache never narrows how many values, or how deep a table, a
// stream may hold.
inline void blk_read_open_key_cache(lua_State *L, BlockDecoder *d) {
    d->key_slots = 0;
    if (blk_read_left(d) < BLK_KEY_CACHE_FROM) return;
    int top = lua_gettop(L);
    if (top + BLK_KEY_CACHE_SLOTS + BLK_TABLE_STACK_MOST <= BLK_LUA_STACK_LIMIT &&
        lua_checkstack(L, BLK_KEY_CACHE_SLOTS + BLK_GATHER_STACK)) {
        d->key_slots = top + 1;
        lua_settop(L, top + BLK_KEY_CACHE_SLOTS);
        for (BlockCachedKey &k : d->keys) k.length = 0;
    }
}

// Decodes a top-level table, its type byte read, and every table inside it,
// leaving it on the stack top. The steps report the type byte of a table
// they meet; the walk opens its frame, and when the frame ends goes on with
// the one below where its resume state says. One walk reads flat buffers,
// another chains: only the first counts pairs ahead.
template <bool Flat>
__attribute__((noinline)) void blk_decode_walk(lua_State *L, BlockDecoder *d, int parameter) {
    // A fixed array: the depth limit bounds the frames open.
    BlockDecodeFrame frames[BLK_DECODE_DEPTH_LIMIT];
    blk_read_open_key_cache(L, d);
    BlockDecodeFrame *f = frames;  // the innermost open table
    blk_read_open_frame(L, d, f, false, parameter);
    for (;;) {
        int byte = 0;
        bool met = false;  // a table as an array value, a key or a value
        switch (f->resume) {
        case BLK_DECODE_RESUME_ARRAY_TABLE:
            ++f->filled;
            if (f->base == 0) lua_rawseti(L, -2, f->filled);
            [[fallthrough]];
        case BLK_DECODE_RESUME_ARRAY:
            met = blk_read_array_part(L, d, f, &byte);
            // In a flat buffer the window holds the rest of the stream: a
            // gathered table's pairs can be counted ahead (not an empty hash
            // part, which the gathering makes as cheaply).
            if (Flat && !met && f->base != 0 && d->cursor != d->end && blk_type_code(*d->cursor) != BLK_NIL &&
                blk_read_presize_now(d))
                blk_read_presize_gathered(L, d, f);
            break;
        case BLK_DECODE_RESUME_KEY_TABLE:
            met = blk_read_value_of_table_key(L, d, f, &byte);
            break;
        case BLK_DECODE_RESUME_VALUE_TABLE:
            if (f->base == 0)
                lua_rawset(L, -3);
            else
                ++f->pairs;
            break;
        }
        if (met || blk_read_hash_part(L, d, f, &byte)) {
            ++f;
            blk_read_open_frame(L, d, f, f == frames + BLK_DECODE_DEPTH_LIMIT, blk_parameter(byte));
            continue;
        }
        if (f == frames) break;
        --f;
    }
    if (d->key_slots != 0) {
        lua_replace(L, d->key_slots);
        lua_settop(L, d->key_slots);
    }
}

}  // namespace

void blk_decoder_open_chain(BlockDecoder *d, BlockNode *head, int caller_level) {
    d->word_refused = !blk_reader_open_chain(&d->reader, head);
    d->call = blk_call(caller_level);
    d->call.reader = &d->reader;
    blk_read_open_window(d);
}

void blk_decoder_open_flat(BlockDecoder *d, const unsigned char *flat, int caller_level) {
    d->word_refused = !blk_reader_open_flat(&d->reader, flat);
    d->look_failures = 0;
    d->look_skipped = 0;
    d->call = blk_call(caller_level);
    blk_read_open_window(d);
}

void blk_decoder_release(BlockDecoder *d) {
    blk_read_sync_window(d);
    blk_call_release(&d->call);
    d->base = d->cursor = d->end = nullptr;
}

// The top level counts on 15 of the LUA_MINSTACK (20) stack slots that a C
// function is promised on entry, then asks for BLK_TOP_STACK_STEP more each
// time those are taken: the 16th value asks first.
constexpr int BLK_TOP_STACK_FIRST = 15;
constexpr int BLK_TOP_STACK_STEP = 16;

int blk_decode_all(lua_State *L, BlockDecoder *d) {
    if (d->word_refused) blk_stream_error(L, d, BLK_LINE_LENGTH_WORD);
    int pushed = 0;
    int room = BLK_TOP_STACK_FIRST;
    int byte;
    while (blk_read_byte(d, &byte)) {
        if (blk_type_code(byte) == BLK_TYPE_NONE) continue;
        if (pushed == room) {
            // A fixed step keeps every stream whose values fit the runtime's
            // own limit; the last slots below it are taken one at a time.
            if (lua_checkstack(L, BLK_TOP_STACK_STEP))
                room += BLK_TOP_STACK_STEP;
            else if (lua_checkstack(L, 1))
                room += 1;
            else
                blk_raise(L, &d->call, BLK_MSG_DECODE_STACK);
        }
        if (!blk_read_scalar(L, d, byte)) {
            if (d->reader.flat != nullptr)
                blk_decode_walk<true>(L, d, blk_parameter(byte));
            else
                blk_decode_walk<false>(L, d, blk_parameter(byte));
        }
        ++pushed;
    }
    return pushed;
}
