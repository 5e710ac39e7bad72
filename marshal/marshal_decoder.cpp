// Marshal stream decoder and deep copy: mar_decode and mar_clone. Every field
// is checked against the bytes left in its region before a byte of it is
// read, on unsigned 32-bit arithmetic. The decoder keeps its state on the Lua
// stack and in its own frames and takes nothing from the C heap, so a Lua
// error anywhere leaves nothing to release; mar_clone's encoding, which it
// decodes in place, is owned by the encoder's holder userdata meanwhile.
#include "marshal_format.hpp"

#include <climits>
#include <cstdint>

#include "../module/functions.hpp"
#include "../module/little_endian.hpp"
#include "marshal_buffer.hpp"
#include "marshal_encoder.hpp"

static_assert(MAR_DECODE_DEPTH_LIMIT >= MAR_ENCODE_DEPTH_LIMIT, "every string the encoder writes must decode");

namespace {

// Absolute stack slots fixed for the whole of one decode.

// What one level may hold while the level below it is decoded (a function,
// its upvalue table and a pending key), and two more for a registration or
// for the pair that lua_next leaves.
constexpr int MAR_LEVEL_STACK = 5;


// A run of bytes being decoded: the string behind its magic byte, or one body.
struct MarRegion {
    const unsigned char *start;
    uint32_t length;
    uint32_t position;  // the next unread byte; never above length
};

// What lua_load hands to mar_chunk_reader.
struct ChunkSource {
    const unsigned char *start;
    uint32_t size;
    uint32_t handed_out;
};

// One way out for every format error, so that all have the same shape.
[[noreturn]] void mar_decode_error(lua_State *L, const char *message) {
    luaL_error(L, "%s", message);
    __builtin_unreachable();
}

// The bound rule: k bytes are there when k <= length - position. The
// subtraction cannot wrap, so a huge k cannot pass as a sum would.
inline const unsigned char *mar_require(lua_State *L, const MarRegion *r, uint32_t k) {
    if (k > r->length - r->position) mar_decode_error(L, "bad code");
    return r->start + r->position;
}

inline unsigned mar_read_byte(lua_State *L, MarRegion *r) {
    const unsigned char *p = mar_require(L, r, 1);
    r->position += 1;
    return *p;
}

inline uint32_t mar_read_u32(lua_State *L, MarRegion *r) {
    const unsigned char *p = mar_require(L, r, 4);
    r->position += 4;
    return tlv::le_load_u32(p);
}

// Stores the object on top under the next number, before anything inside it
// is read, so that references from within it find it.
inline void mar_register(lua_State *L, uint32_t *next) {
    lua_pushvalue(L, -1);
    lua_rawseti(L, MAR_SLOT_REFERENCES, static_cast<int>(*next));
    *next += 1;
}

// A number under which nothing is registered gives nil; it is not an error.
inline void mar_push_reference(lua_State *L, MarRegion *r) {
    uint32_t number = mar_read_u32(L, r);
    lua_rawgeti(L, MAR_SLOT_REFERENCES, static_cast<int>(static_cast<int32_t>(number)));
}

const char *mar_chunk_reader(lua_State *, void *data, size_t *size) {
    auto *source = static_cast<ChunkSource *>(data);
    if (source->handed_out >= source->size) {
        *size = 0;
        return nullptr;
    }
    source->handed_out = source->size;
    *size = source->size;
    return reinterpret_cast<const char *>(source->start);
}

void mar_decode_object(lua_State *L, MarRegion *r, unsigned tag, uint32_t *next, int depth);

// Pushes exactly one value and advances past it. Inline, so that a body's
// loop reads its scalars without a call.
inline __attribute__((always_inline)) void mar_decode_value(lua_State *L, MarRegion *r, uint32_t *next,
                                                            int depth) {
    unsigned tag = mar_read_byte(L, r);
    switch (tag) {
    case LUA_TNIL:
    case LUA_TTHREAD:
        lua_pushnil(L);
        return;
    case LUA_TBOOLEAN:
        lua_pushboolean(L, mar_read_byte(L, r) != 0);
        return;
    case LUA_TNUMBER: {
        const unsigned char *p = mar_require(L, r, 8);
        r->position += 8;
        lua_pushnumber(L, tlv::le_load_double(p));
        return;
    }
    case LUA_TSTRING: {
        uint32_t length = mar_read_u32(L, r);
        const unsigned char *p = mar_require(L, r, length);
        r->position += length;
        lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
        return;
    }
    default:
        mar_decode_object(L, r, tag, next, depth);
        return;
    }
}

// Fills the table on top with the pairs of a body of `size` bytes that the
// caller has required whole. Stores are raw: a persisted object's closure may
// have reached this very table through a reference and given it a metatable.
void mar_decode_body(lua_State *L, const unsigned char *start, uint32_t size, uint32_t *next, int depth) {
    if (depth > MAR_DECODE_DEPTH_LIMIT)
        luaL_error(L, "marshal string nested too deep (limit is %d levels)", MAR_DECODE_DEPTH_LIMIT);
    if (!lua_checkstack(L, MAR_LEVEL_STACK)) luaL_error(L, "stack overflow (cannot grow the Lua stack to decode)");
    MarRegion body = {start, size, 0};
    while (body.position < body.length) {
        // A key of 1 or more that is a whole int is stored by lua_rawseti,
        // which does what lua_rawset does with that number as the key.
        const unsigned char *p = body.start + body.position;
        if (*p == LUA_TNUMBER && body.length - body.position >= 9) {
            double key = tlv::le_load_double(p + 1);
            if (key >= 1 && key <= INT_MAX && static_cast<double>(static_cast<int>(key)) == key) {
                body.position += 9;
                mar_decode_value(L, &body, next, depth);
                lua_rawseti(L, -2, static_cast<int>(key));
                continue;
            }
        }
        mar_decode_value(L, &body, next, depth);
        mar_decode_value(L, &body, next, depth);
        lua_rawset(L, -3);
    }
}

// Reads a body size, requires the body whole and steps over it; the body is
// decoded from the returned start.
inline const unsigned char *mar_take_body(lua_State *L, MarRegion *r, uint32_t *size) {
    *size = mar_read_u32(L, r);
    const unsigned char *start = mar_require(L, r, *size);
    r->position += *size;
    return start;
}

// Steps over one value of a body that lies whole in [p, end), the way the
// decoder would read it, and returns what follows it. nullptr means the value
// is damaged or may decode to nil: the caller then does not presize.
inline __attribute__((always_inline)) const unsigned char *mar_skip_value(const unsigned char *p,
                                                                         const unsigned char *end) {
    if (p == end) return nullptr;
    size_t left = static_cast<size_t>(end - p) - 1;
    unsigned tag = *p++;
    switch (tag) {
    case LUA_TBOOLEAN:
        return left >= 1 ? p + 1 : nullptr;
    case LUA_TNUMBER:
        return left >= 8 ? p + 8 : nullptr;
    case LUA_TSTRING: {
        if (left < 4) return nullptr;
        uint32_t length = tlv::le_load_u32(p);
        return length <= left - 4 ? p + 4 + length : nullptr;
    }
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA: {
        if (left < 5) return nullptr;
        unsigned subtag = p[0];
        uint32_t size = tlv::le_load_u32(p + 1);
        left -= 5;
        p += 5;
        if (subtag == MAR_REFERENCE) return p;
        if (tag == LUA_TFUNCTION) {
            // The chunk, then the size of the upvalue body.
            if (size > left || left - size < 4) return nullptr;
            p += size;
            left -= size + 4;
            size = tlv::le_load_u32(p);
            p += 4;
        } else if (subtag != MAR_PERSISTED && !(tag == LUA_TTABLE && subtag == MAR_INLINE)) {
            return nullptr;
        }
        return size <= left ? p + size : nullptr;
    }
    default:
        // nil, threads, and tags that are refused.
        return nullptr;
    }
}

// Bodies of more pairs than this are not counted: a large table's growth
// costs little per pair, and the count would be a pass over all of them.
constexpr uint32_t MAR_PRESIZE_PAIRS = 64;

// A new table for the body [start, start + size), sized from the pairs it
// holds: positive integer keys that run 1, 2, ..., n in the order of the
// stream go to the array part, every other pair to the hash part. Only a
// body of well-formed, non-nil pairs whose positive integer keys are exactly
// such a run is presized, so the table's length is the same border as
// without it; anything else, and a large body, starts empty as before (the
// decode proper finds any fault and raises its error).
void mar_new_body_table(lua_State *L, const unsigned char *start, uint32_t size) {
    const unsigned char *p = start;
    const unsigned char *end = start + size;
    uint32_t pairs = 0;
    uint32_t run = 0;
    while (p != end) {
        if (++pairs > MAR_PRESIZE_PAIRS) break;
        if (*p == LUA_TNUMBER && end - p >= 9) {
            double key = tlv::le_load_double(p + 1);
            if (key == static_cast<double>(run + 1)) {
                ++run;
            } else if (key >= 1) {
                break;  // a key that the array part may take out of order
            }
            p += 9;
        } else {
            p = mar_skip_value(p, end);
            if (p == nullptr) break;
        }
        p = mar_skip_value(p, end);
        if (p == nullptr) break;
    }
    if (p == end)
        lua_createtable(L, static_cast<int>(run), static_cast<int>(pairs - run));
    else
        lua_createtable(L, 0, 0);
}

void mar_decode_inline_table(lua_State *L, MarRegion *r, uint32_t *next, int depth) {
    uint32_t size;
    const unsigned char *body = mar_take_body(L, r, &size);
    mar_new_body_table(L, body, size);
    mar_register(L, next);
    mar_decode_body(L, body, size, next, depth + 1);
}

// Sets the upvalues of the function below the upvalue table on top. An entry
// that names no upvalue of the function means a damaged string: it is refused
// rather than dropped, and lua_setupvalue's refusal leaves nothing behind
// since the error unwinds the stack.
void mar_set_upvalues(lua_State *L) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_type(L, -2) != LUA_TNUMBER) mar_decode_error(L, "bad code");
        lua_Number key = lua_tonumber(L, -2);
        if (!(key >= 1 && key <= MAR_UPVALUE_INDEX_LIMIT)) mar_decode_error(L, "bad code");
        int index = static_cast<int>(key);
        if (index != key || lua_setupvalue(L, -4, index) == nullptr) mar_decode_error(L, "bad code");
    }
}

void mar_decode_function(lua_State *L, MarRegion *r, uint32_t *next, int depth) {
    uint32_t chunk_size = mar_read_u32(L, r);
    ChunkSource source = {mar_require(L, r, chunk_size), chunk_size, 0};
    // A chunk that does not load is refused with the loader's own message,
    // which says why (a header from another interpreter, a syntax error...).
    if (lua_load(L, mar_chunk_reader, &source, "=marshal") != 0) lua_error(L);
    r->position += chunk_size;
    mar_register(L, next);
    uint32_t size;
    const unsigned char *body = mar_take_body(L, r, &size);
    lua_createtable(L, 0, 0);
    mar_decode_body(L, body, size, next, depth + 1);
    mar_set_upvalues(L);
    lua_settop(L, -2);
}

// The object takes its number first but exists only once its closure has
// returned: a reference to it from inside its own body finds nothing.
void mar_decode_persisted(lua_State *L, MarRegion *r, uint32_t *next, int depth) {
    uint32_t size;
    const unsigned char *body = mar_take_body(L, r, &size);
    uint32_t number = *next;
    *next += 1;
    lua_createtable(L, 0, 0);
    mar_decode_body(L, body, size, next, depth + 1);
    lua_rawgeti(L, -1, 1);
    lua_call(L, 0, 1);
    lua_remove(L, -2);
    lua_pushvalue(L, -1);
    lua_rawseti(L, MAR_SLOT_REFERENCES, static_cast<int>(number));
}

// The tags after the sub-tag: references, tables, functions and userdata.
__attribute__((noinline)) void mar_decode_object(lua_State *L, MarRegion *r, unsigned tag, uint32_t *next,
                                                 int depth) {
    if (tag == LUA_TLIGHTUSERDATA || tag > MAR_TAG_LAST) mar_decode_error(L, "bad code");

    unsigned subtag = mar_read_byte(L, r);
    if (subtag == MAR_REFERENCE) {
        mar_push_reference(L, r);
        return;
    }
    switch (tag) {
    case LUA_TTABLE:
        if (subtag == MAR_INLINE)
            mar_decode_inline_table(L, r, next, depth);
        else if (subtag == MAR_PERSISTED)
            mar_decode_persisted(L, r, next, depth);
        else
            mar_decode_error(L, "bad encoded data");
        return;
    case LUA_TFUNCTION:
        // The writer uses MAR_INLINE; any other sub-tag reads the same.
        mar_decode_function(L, r, next, depth);
        return;
    default:
        // A userdata comes only persisted; with another sub-tag it is nil and
        // nothing behind the sub-tag is taken.
        if (subtag == MAR_PERSISTED)
            mar_decode_persisted(L, r, next, depth);
        else
            lua_pushnil(L);
        return;
    }
}

// Decodes the string of `length` bytes whose magic byte has been checked:
// slot 3 becomes the reference table, numbered on from the constants at
// slot 2, and the value is pushed.
void mar_decode_string(lua_State *L, const unsigned char *string, size_t length, int references) {
    if (!lua_checkstack(L, MAR_LEVEL_STACK + 1))
        luaL_error(L, "stack overflow (cannot grow the Lua stack to decode)");
    size_t count = lua_objlen(L, MAR_SLOT_CONSTANTS);
    lua_createtable(L, references, 0);
    lua_replace(L, MAR_SLOT_REFERENCES);
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, MAR_SLOT_CONSTANTS, static_cast<int>(i));
        lua_rawseti(L, MAR_SLOT_REFERENCES, static_cast<int>(i));
    }
    uint32_t next = static_cast<uint32_t>(count) + 1;

    // Regions are measured in 32 bits; the part of a longer string beyond
    // that is never looked at, as bytes behind the value never are.
    size_t rest = length - 1;
    MarRegion top = {string + 1, rest > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rest), 0};
    mar_decode_value(L, &top, &next, 0);
}

}  // namespace

int mar_decode(lua_State *L) {
    size_t length;
    const char *string = luaL_checklstring(L, 1, &length);
    if (length == 0) return luaL_error(L, "bad header");
    if (static_cast<unsigned char>(string[0]) != MAR_HEADER_MAGIC) return luaL_error(L, "bad magic");
    int constants = lua_type(L, MAR_SLOT_CONSTANTS);
    if (constants == LUA_TNONE)
        lua_createtable(L, 0, 0);
    else if (constants != LUA_TNIL && constants != LUA_TTABLE)
        return luaL_error(L, "bad argument #2 to decode (expected table)");
    lua_settop(L, MAR_SLOT_REFERENCES);
    mar_decode_string(L, reinterpret_cast<const unsigned char *>(string), length, 0);
    lua_remove(L, MAR_SLOT_REFERENCES);
    lua_remove(L, MAR_SLOT_CONSTANTS);
    return 1;
}

// The encoding is decoded straight from the encoder's buffer, with the
// constants still at their slot; the reference table is presized, since the
// encoder has counted the objects.
int mar_clone(lua_State *L) {
    MarshalEncoder E;
    mar_encode_to_buffer(L, &E);
    lua_settop(L, MAR_HOLDER_SLOT);
    uint32_t objects = E.next - 1;
    mar_decode_string(L, E.buffer->data, E.buffer->length, objects > INT_MAX ? 0 : static_cast<int>(objects));
    mar_buffer_free(E.buffer);
    return 1;
}
