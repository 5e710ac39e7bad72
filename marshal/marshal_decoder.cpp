// Marshal stream decoder. Every field is checked against the bytes left in
// its region before a byte of it is read, on unsigned 32-bit arithmetic. The
// decoder takes nothing from the C heap: its state is on the Lua stack and in
// the call's record, so a Lua error anywhere leaves nothing to release (but
// the encoding that mar_clone decodes in place, which the raise lets go).
//
// Open bodies are frames of a walk, not C recursion: a persisted object's
// closure may decode again from inside a body, and every call then takes the
// same small C stack, whatever the depth of its string.
#include "marshal_decoder.hpp"

#include <climits>
#include <cstring>

#include "../common/key_cache.hpp"
#include "../common/hot.hpp"
#include "../common/little_endian.hpp"
#include "chunk_check.hpp"
#include "marshal_clone.hpp"
#include "marshal_frames.hpp"

namespace {

// Each open body takes at most this many stack slots: the function and the
// upvalue table of a function's body, the pending key, and two for a
// registration or the pair lua_next leaves.
constexpr int MAR_DECODE_LEVEL_SLOTS = 5;

// The bound rule: k bytes are there when k <= length - position. The
// subtraction cannot wrap, so a huge k cannot pass as a sum would.
TLV_HOT const unsigned char *mar_read_require(lua_State *L, MarshalDecoder *D, const MarshalRegion *r, uint32_t k) {
    if (k > r->length - r->position) mar_read_error(L, D, MAR_FAULT_SHORT);
    return r->start + r->position;
}

TLV_HOT unsigned mar_read_byte(lua_State *L, MarshalDecoder *D, MarshalRegion *r) {
    const unsigned char *p = mar_read_require(L, D, r, 1);
    r->position += 1;
    return *p;
}

TLV_HOT uint32_t mar_read_u32(lua_State *L, MarshalDecoder *D, MarshalRegion *r) {
    const unsigned char *p = mar_read_require(L, D, r, MAR_FIELD_BYTES);
    r->position += MAR_FIELD_BYTES;
    return tlv::le_load_u32(p);
}

// The reference table, made with the first object past the stack slots.
__attribute__((noinline)) void mar_read_reference_table(lua_State *L, MarshalDecoder *D) {
    lua_createtable(L, D->references, 0);
    lua_replace(L, MAR_SLOT_REFERENCES);
    D->reference_table = true;
}

// Where the stream's objects are held: `number`, past the constants, is
// the k-th of them (from 0); the first MAR_DECODE_OBJECT_SLOTS in stack
// slots, the rest in the reference table from index 1 (its rebuilt marks at
// the negated index).
inline uint32_t mar_read_object_index(const MarshalDecoder *D, uint32_t number) { return number - D->constants - 1; }
inline int mar_read_table_index(uint32_t k) { return static_cast<int>(k - MAR_DECODE_OBJECT_SLOTS + 1); }

// Stores the object on top, which it consumes, under `number`, a number of
// the stream's objects (past the constants).
inline void mar_read_store(lua_State *L, MarshalDecoder *D, uint32_t number) {
    uint32_t k = mar_read_object_index(D, number);
    if (k < MAR_DECODE_OBJECT_SLOTS) {
        lua_replace(L, D->object_slot + static_cast<int>(k));
        return;
    }
    if (__builtin_expect(!D->reference_table, 0)) mar_read_reference_table(L, D);
    lua_rawseti(L, MAR_SLOT_REFERENCES, mar_read_table_index(k));
}

// Marks the object stored under `number` as made by a persisted object's
// closure: it may be of any type.
void mar_read_mark_rebuilt(lua_State *L, MarshalDecoder *D, uint32_t number) {
    uint32_t k = mar_read_object_index(D, number);
    if (k < MAR_DECODE_OBJECT_SLOTS) {
        D->rebuilt |= 1u << k;
        return;
    }
    lua_pushboolean(L, 1);
    lua_rawseti(L, MAR_SLOT_REFERENCES, -mar_read_table_index(k));
}

// Whether the object under `number` was made by such a closure.
bool mar_read_is_rebuilt(lua_State *L, const MarshalDecoder *D, uint32_t number) {
    if (number <= D->constants) return false;
    uint32_t k = mar_read_object_index(D, number);
    if (k < MAR_DECODE_OBJECT_SLOTS) return (D->rebuilt & (1u << k)) != 0;
    // Only an object stored past the slots is marked, so the table exists.
    lua_rawgeti(L, MAR_SLOT_REFERENCES, -mar_read_table_index(k));
    bool rebuilt = lua_toboolean(L, -1);
    lua_settop(L, -2);
    return rebuilt;
}

// Stores the object on top under the next number, before anything inside it
// is read, so that references from within it find it.
inline void mar_read_register(lua_State *L, MarshalDecoder *D) {
    lua_pushvalue(L, -1);
    mar_read_store(L, D, D->next_number);
    D->next_number += 1;
}

// What lua_load hands to mar_chunk_reader.
struct MarshalChunkSource {
    const unsigned char *start;
    uint32_t size;
    uint32_t handed_out;
};

const char *mar_chunk_reader(lua_State *, void *data, size_t *size) {
    auto *source = static_cast<MarshalChunkSource *>(data);
    if (source->handed_out >= source->size) {
        *size = 0;
        return nullptr;
    }
    source->handed_out = source->size;
    *size = source->size;
    return reinterpret_cast<const char *>(source->start);
}

// Pushes a value that is not an object and returns true; false, reading
// nothing more, for the tags of objects and the tags that are refused.
// Inline, so that a body's loop reads its scalars without a call.
TLV_HOT bool mar_read_scalar(lua_State *L, MarshalDecoder *D, MarshalRegion *r, unsigned tag) {
    switch (tag) {
    case MAR_TAG_NIL:
    case MAR_TAG_THREAD:
        lua_pushnil(L);
        return true;
    case MAR_TAG_BOOLEAN:
        lua_pushboolean(L, mar_read_byte(L, D, r) != 0);
        return true;
    case MAR_TAG_NUMBER: {
        const unsigned char *p = mar_read_require(L, D, r, MAR_NUMBER_BYTES);
        r->position += MAR_NUMBER_BYTES;
        lua_pushnumber(L, tlv::le_load_double(p));
        return true;
    }
    case MAR_TAG_STRING: {
        uint32_t length = mar_read_u32(L, D, r);
        const unsigned char *p = mar_read_require(L, D, r, length);
        r->position += length;
        lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
        return true;
    }
    case MAR_TAG_CLONE_STRING:
        // Only mar_clone's own buffer holds this tag; anywhere else it is no
        // value, and refused with the other tags past the last.
        if (D->strings_slot == 0) return false;
        lua_rawgeti(L, D->strings_slot, static_cast<int>(mar_read_u32(L, D, r)));
        return true;
    default:
        return false;
    }
}

// Whether the n bytes at a and b (1 <= n <= MAR_KEY_CACHE_LONGEST) are the
// same, in a few word compares where memcmp would be a call. Words overlap
// rather than reach past either key; only equality is asked, so the byte
// order of a load does not matter.
inline bool mar_read_same_key(const unsigned char *a, const unsigned char *b, uint32_t n) {
    if (n >= 8) {
        uint64_t x, y;
        for (uint32_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 4);
        std::memcpy(&y0, b, 4);
        std::memcpy(&x1, a + n - 4, 4);
        std::memcpy(&y1, b + n - 4, 4);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
}

// A key: a short string through the call's key cache, anything else as any
// value.
TLV_HOT bool mar_read_key(lua_State *L, MarshalDecoder *D, MarshalRegion *r, unsigned tag) {
    if (tag != MAR_TAG_STRING || D->key_slots == 0) return mar_read_scalar(L, D, r, tag);
    uint32_t length = mar_read_u32(L, D, r);
    const unsigned char *p = mar_read_require(L, D, r, length);
    r->position += length;
    if (length - 1 < MAR_KEY_CACHE_LONGEST) {
        uint32_t h = tlv::key_class(p, length, MAR_KEY_CACHE_BITS);
        MarshalCachedKey *k = &D->keys[h];
        if (k->length == length && mar_read_same_key(k->bytes, p, length)) {
            lua_pushvalue(L, D->key_slots + static_cast<int>(h));
            return true;
        }
        lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
        lua_pushvalue(L, -1);
        lua_replace(L, D->key_slots + static_cast<int>(h));
        k->bytes = p;
        k->length = length;
        return true;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(p), length);
    return true;
}

// Reads a body size, requires the body whole and steps over it; the body is
// decoded from the returned region.
TLV_HOT MarshalRegion mar_read_region(lua_State *L, MarshalDecoder *D, MarshalRegion *r) {
    uint32_t size = mar_read_u32(L, D, r);
    const unsigned char *start = mar_read_require(L, D, r, size);
    r->position += size;
    return MarshalRegion{start, size, 0};
}

// Steps over one value of a body that lies whole in [p, end), the way the
// decoder would read it, and returns what follows it. nullptr means the value
// is damaged or may decode to nil: the caller then does not presize.
//
// Presizing reads a body ahead of the decoder and apart from it: the table
// must exist at its size, and take its number, before any pair of it is read,
// and a fault must be raised by the decode proper, where it is met. It works
// on bare pointers: on the decoder's region it cost more (measured in 201fe2a).
TLV_HOT const unsigned char *mar_read_skip(const unsigned char *p, const unsigned char *end) {
    if (p == end) return nullptr;
    size_t left = static_cast<size_t>(end - p) - 1;
    unsigned tag = *p++;
    switch (tag) {
    case MAR_TAG_BOOLEAN:
        return left >= MAR_BOOLEAN_BYTES ? p + MAR_BOOLEAN_BYTES : nullptr;
    case MAR_TAG_NUMBER:
        return left >= MAR_NUMBER_BYTES ? p + MAR_NUMBER_BYTES : nullptr;
    case MAR_TAG_STRING: {
        if (left < MAR_FIELD_BYTES) return nullptr;
        uint32_t length = tlv::le_load_u32(p);
        return length <= left - MAR_FIELD_BYTES ? p + MAR_FIELD_BYTES + length : nullptr;
    }
    case MAR_TAG_CLONE_STRING: {
        // mar_clone's string by its index; elsewhere the decode refuses it.
        return left >= MAR_FIELD_BYTES ? p + MAR_FIELD_BYTES : nullptr;
    }
    case MAR_TAG_TABLE:
    case MAR_TAG_FUNCTION:
    case MAR_TAG_USERDATA: {
        // The sub-tag and a 4-byte field: a reference number, or a size.
        constexpr size_t head = 1 + MAR_FIELD_BYTES;
        if (left < head) return nullptr;
        unsigned subtag = p[0];
        uint32_t size = tlv::le_load_u32(p + 1);
        left -= head;
        p += head;
        if (subtag == MAR_REFERENCE) return p;
        if (tag == MAR_TAG_FUNCTION) {
            // The chunk, then the size of the upvalue body.
            if (size > left || left - size < MAR_FIELD_BYTES) return nullptr;
            p += size;
            left -= size + MAR_FIELD_BYTES;
            size = tlv::le_load_u32(p);
            p += MAR_FIELD_BYTES;
        } else if (subtag != MAR_PERSISTED && !(tag == MAR_TAG_TABLE && subtag == MAR_INLINE)) {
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
// without it; anything else starts empty, and so does a large body unless it
// starts as an array (the decode proper finds any fault and raises its
// error).
void mar_read_new_table(lua_State *L, const unsigned char *start, uint32_t size) {
    const unsigned char *p = start;
    const unsigned char *end = start + size;
    uint32_t pairs = 0;
    uint32_t run = 0;
    while (p != end) {
        if (++pairs > MAR_PRESIZE_PAIRS) break;
        if (*p == MAR_TAG_NUMBER && static_cast<size_t>(end - p) >= MAR_NUMBER_FIELD) {
            double key = tlv::le_load_double(p + 1);
            if (key == static_cast<double>(run + 1)) {
                ++run;
            } else if (key >= 1) {
                break;  // a key that the array part may take out of order
            }
            p += MAR_NUMBER_FIELD;
        } else {
            p = mar_read_skip(p, end);
            if (p == nullptr) break;
        }
        p = mar_read_skip(p, end);
        if (p == nullptr) break;
    }
    if (p == end) {
        lua_createtable(L, static_cast<int>(run), static_cast<int>(pairs - run));
    } else if (pairs > MAR_PRESIZE_PAIRS && run == MAR_PRESIZE_PAIRS) {
        // A large body that starts as an array: its array part is sized
        // from the bytes its first pairs took, so that it is not grown and
        // copied at every power of two. Every pair takes at least a number
        // key and a tag, which bounds the guess by the body's size.
        auto taken = static_cast<uint64_t>(p - start);
        uint64_t guess = static_cast<uint64_t>(size) * run / taken;
        uint64_t most = size / (MAR_NUMBER_FIELD + 1);
        if (guess > most) guess = most;
        lua_createtable(L, guess > INT_MAX ? INT_MAX : static_cast<int>(guess), 0);
    } else {
        lua_createtable(L, 0, 0);
    }
}

// The frames move to a userdata, sized for the deepest walk, the first time
// the call's own frames are full.
__attribute__((noinline)) void mar_read_spill_frames(lua_State *L, MarshalDecoder *D) {
    D->frame_capacity = MAR_DECODE_DEPTH_LIMIT + 1;
    D->frames = tlv::spill_frames(L, D->frames, D->depth, D->frame_capacity, D->walk_slot);
}

// Opens a frame for the body of the object on top and returns it. The frames
// may move: the one below is found again as the new frame's predecessor.
TLV_HOT MarshalDecodeFrame *mar_read_open_body(lua_State *L, MarshalDecoder *D, MarshalRegion body,
                                               MarshalFrameKind kind, uint32_t number) {
    if (D->depth >= MAR_DECODE_DEPTH_LIMIT) mar_raise(L, D->held, MAR_MSG_DECODE_DEPTH, MAR_DECODE_DEPTH_LIMIT);
    if (!lua_checkstack(L, MAR_DECODE_LEVEL_SLOTS)) mar_raise(L, D->held, MAR_MSG_DECODE_STACK);
    if (D->depth == D->frame_capacity) mar_read_spill_frames(L, D);
    MarshalDecodeFrame *f = &D->frames[D->depth++];
    f->body = body;
    f->number = number;
    f->kind = kind;
    f->resume = MAR_DECODE_RESUME_PAIR;
    f->key = 0;
    return f;
}

__attribute__((noinline)) MarshalDecodeFrame *mar_read_function(lua_State *L, MarshalDecoder *D, MarshalRegion *r) {
    uint32_t chunk_size = mar_read_u32(L, D, r);
    MarshalChunkSource source = {mar_read_require(L, D, r, chunk_size), chunk_size, 0};
    // A chunk that does not load is refused with the loader's own message,
    // which says why (a header from another interpreter, a syntax error...);
    // one whose counts reach past its end, before the loader allocates by
    // them, with the message the loader would give.
    const char *refusal = mar_chunk_refusal(source.start, chunk_size);
    if (refusal != nullptr) {
        lua_pushstring(L, refusal);
        mar_read_error(L, D, MAR_FAULT_CHUNK, LUA_ERRSYNTAX);
    }
    int status = lua_load(L, mar_chunk_reader, &source, "=marshal");
    if (status != 0) mar_read_error(L, D, MAR_FAULT_CHUNK, status);
    r->position += chunk_size;
    mar_read_register(L, D);
    MarshalRegion body = mar_read_region(L, D, r);
    lua_createtable(L, 0, 0);
    return mar_read_open_body(L, D, body, MAR_FRAME_FUNCTION, 0);
}

// The object takes its number first but exists only once its closure has
// returned: a reference to it from inside its own body finds nothing.
__attribute__((noinline)) MarshalDecodeFrame *mar_read_persisted(lua_State *L, MarshalDecoder *D, MarshalRegion *r) {
    MarshalRegion body = mar_read_region(L, D, r);
    uint32_t number = D->next_number;
    D->next_number += 1;
    lua_createtable(L, 0, 0);
    return mar_read_open_body(L, D, body, MAR_FRAME_PERSISTED, number);
}

// A reference whose object is not of the type its tag was written as. An
// object a persisted object's closure rebuilt may be of any type (its number
// is marked); any other means constants other than the string's, or none:
// the decode stops rather than hand back wrong objects.
__attribute__((noinline, cold)) void mar_read_reference_mismatch(lua_State *L, MarshalDecoder *D, uint32_t number,
                                                                 unsigned tag) {
    if (mar_read_is_rebuilt(L, D, number)) return;
    mar_read_error(L, D, MAR_FAULT_CONSTANTS, 0, static_cast<int>(number), lua_typename(L, lua_type(L, -1)),
                   lua_typename(L, static_cast<int>(tag)));
}

// Pushes the object registered under `number`, or nil where nothing is: a
// number never given, or one whose persisted object is not rebuilt yet.
inline void mar_read_fetch(lua_State *L, const MarshalDecoder *D, uint32_t number) {
    if (number - 1 < D->constants) {
        lua_rawgeti(L, MAR_SLOT_CONSTANTS, static_cast<int>(number));
        return;
    }
    uint32_t k = mar_read_object_index(D, number);
    if (number == 0 || number >= D->next_number)
        lua_pushnil(L);
    else if (k < MAR_DECODE_OBJECT_SLOTS)
        lua_pushvalue(L, D->object_slot + static_cast<int>(k));
    else if (!D->reference_table)
        lua_pushnil(L);
    else
        lua_rawgeti(L, MAR_SLOT_REFERENCES, mar_read_table_index(k));
}

// A reference gives the object registered under its number; a number under
// which nothing is registered gives nil, which is not an error. The tags of
// objects are their Lua types, so an object found is checked against the
// tag. Every reference of a string is read here.
TLV_HOT void mar_read_reference(lua_State *L, MarshalDecoder *D, MarshalRegion *r, unsigned tag) {
    uint32_t number = mar_read_u32(L, D, r);
    mar_read_fetch(L, D, number);
    int type = lua_type(L, -1);
    if (__builtin_expect(type != static_cast<int>(tag) && type != LUA_TNIL, 0))
        mar_read_reference_mismatch(L, D, number, tag);
}

// The inline table whose body comes next in r, its sub-tag read: the one
// place a table body is opened, for the value on top and for nested tables.
TLV_HOT MarshalDecodeFrame *mar_read_table(lua_State *L, MarshalDecoder *D, MarshalRegion *r) {
    MarshalRegion body = mar_read_region(L, D, r);
    mar_read_new_table(L, body.start, body.length);
    mar_read_register(L, D);
    return mar_read_open_body(L, D, body, MAR_FRAME_TABLE, 0);
}

// The objects that a chunk or a closure makes, and the sub-tags that are
// refused or read as nil: everything but an inline table and a reference.
// Returns the frame it opened, or nullptr for a whole value.
__attribute__((noinline)) MarshalDecodeFrame *mar_read_other_object(lua_State *L, MarshalDecoder *D, MarshalRegion *r,
                                                                    unsigned tag, unsigned subtag) {
    switch (tag) {
    case MAR_TAG_TABLE:
        if (subtag != MAR_PERSISTED) mar_read_error(L, D, MAR_FAULT_TABLE_SUBTAG);
        return mar_read_persisted(L, D, r);
    case MAR_TAG_FUNCTION:
        // The writer uses MAR_INLINE; any other sub-tag reads the same.
        return mar_read_function(L, D, r);
    default:
        // A userdata comes only persisted; with another sub-tag it is nil and
        // nothing behind the sub-tag is taken.
        if (subtag == MAR_PERSISTED) return mar_read_persisted(L, D, r);
        lua_pushnil(L);
        return nullptr;
    }
}

// Pushes the object of `tag`, whose sub-tag comes next in r. Returns the
// frame it opened, which the walk goes on with, or nullptr when the value
// pushed is whole (a reference, or a userdata read as nil). Inline, so that a nested
// table, the usual object, opens without a call; the rarer objects get a
// copy of r, so that r itself never has its address taken and the walk's
// copy of its region can stay in registers.
TLV_HOT MarshalDecodeFrame *mar_read_object(lua_State *L, MarshalDecoder *D, MarshalRegion *r, unsigned tag) {
    if (tag != MAR_TAG_TABLE && (tag == MAR_TAG_LIGHTUSERDATA || tag > MAR_TAG_LAST))
        mar_read_error(L, D, MAR_FAULT_TAG);
    unsigned subtag = mar_read_byte(L, D, r);
    if (tag == MAR_TAG_TABLE && subtag == MAR_INLINE) return mar_read_table(L, D, r);
    if (subtag == MAR_REFERENCE) {
        mar_read_reference(L, D, r, tag);
        return nullptr;
    }
    MarshalRegion rest = *r;
    MarshalDecodeFrame *opened = mar_read_other_object(L, D, &rest, tag, subtag);
    r->position = rest.position;
    return opened;
}

// Sets the upvalues of the function below the upvalue table on top. An entry
// that names no upvalue of the function means a damaged string: it is refused
// rather than dropped, and lua_setupvalue's refusal leaves nothing behind
// since the error unwinds the stack.
void mar_read_upvalues(lua_State *L, MarshalDecoder *D) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_type(L, -2) != LUA_TNUMBER) mar_read_error(L, D, MAR_FAULT_UPVALUE_KEY);
        lua_Number key = lua_tonumber(L, -2);
        if (!(key >= 1 && key <= MAR_UPVALUE_INDEX_LIMIT)) mar_read_error(L, D, MAR_FAULT_UPVALUE_RANGE);
        int index = static_cast<int>(key);
        if (index != key || lua_setupvalue(L, -4, index) == nullptr)
            mar_read_error(L, D, MAR_FAULT_UPVALUE_NAME);
    }
}

// The body of a function or a persisted object is done: its table becomes
// the object it stands for. (An inline table's body is the table itself.)
__attribute__((noinline)) void mar_read_close_body(lua_State *L, MarshalDecoder *D, const MarshalDecodeFrame *f) {
    if (f->kind == MAR_FRAME_FUNCTION) {
        mar_read_upvalues(L, D);
        lua_settop(L, -2);
    } else {
        uint32_t number = f->number;
        lua_rawgeti(L, -1, MAR_WRAPPER_KEY);
        lua_call(L, 0, 1);
        lua_remove(L, -2);
        lua_pushvalue(L, -1);
        mar_read_store(L, D, number);
        // It may be of any type: references to it are not checked.
        mar_read_mark_rebuilt(L, D, number);
    }
}

// The pair stops at an object: the frame keeps what it does with the object
// once it is whole.
inline bool mar_read_stop(MarshalDecodeFrame *f, MarshalDecodeResume resume) {
    f->resume = resume;
    return true;
}

// Reads the value of the pair whose key is on top and stores the pair; for
// an object, which the walk opens, it returns true with the tag read.
TLV_HOT bool mar_read_pair_value(lua_State *L, MarshalDecoder *D, MarshalRegion *body, unsigned *tag) {
    *tag = mar_read_byte(L, D, body);
    if (!mar_read_scalar(L, D, body, *tag)) return true;
    lua_rawset(L, -3);
    return false;
}

// Stores the pairs of the body of f, read from `body`, into the table on
// top, raw (a persisted object's closure may have reached the very table
// through a reference and given it a metatable). False once the body is
// done; true at an object, whose tag is then in *tag and whose sub-tag comes
// next in `body`.
TLV_HOT bool mar_read_pairs(lua_State *L, MarshalDecoder *D, MarshalDecodeFrame *f, MarshalRegion *body,
                            unsigned *tag) {
    while (body->position < body->length) {
        // A key of 1 or more that is a whole int is stored by lua_rawseti,
        // which does what lua_rawset does with that number as the key.
        const unsigned char *p = body->start + body->position;
        if (*p == MAR_TAG_NUMBER && __builtin_expect(body->length - body->position >= MAR_NUMBER_FIELD, 1)) {
            double key = tlv::le_load_double(p + 1);
            if (key >= 1 && key <= INT_MAX && static_cast<double>(static_cast<int>(key)) == key) {
                body->position += MAR_NUMBER_FIELD;
                *tag = mar_read_byte(L, D, body);
                if (!mar_read_scalar(L, D, body, *tag)) {
                    f->key = static_cast<int>(key);
                    return mar_read_stop(f, MAR_DECODE_RESUME_RAWSETI);
                }
                lua_rawseti(L, -2, static_cast<int>(key));
                continue;
            }
        }
        *tag = mar_read_byte(L, D, body);
        if (!mar_read_key(L, D, body, *tag)) return mar_read_stop(f, MAR_DECODE_RESUME_VALUE);
        if (mar_read_pair_value(L, D, body, tag)) return mar_read_stop(f, MAR_DECODE_RESUME_RAWSET);
    }
    return false;
}

// Pushes the value that r holds. Open bodies are frames, not C recursion: a
// nested object opens a frame of its own, and once the object is whole the
// frame below takes it at the head of the loop, where its resume says.
void mar_decode_walk(lua_State *L, MarshalDecoder *D, MarshalRegion *r) {
    unsigned tag = mar_read_byte(L, D, r);
    if (mar_read_scalar(L, D, r, tag)) return;
    MarshalDecodeFrame *f = mar_read_object(L, D, r, tag);
    if (f == nullptr) return;
    // The top frame's body is read through a copy that lives in registers,
    // where the frame's own would be reloaded after every call into Lua.
    MarshalRegion body = f->body;
    MarshalDecodeResume resume = MAR_DECODE_RESUME_PAIR;
    for (;;) {
        bool at_object = false;
        switch (resume) {
        case MAR_DECODE_RESUME_VALUE:
            // The object is a key: its value comes next.
            f->resume = MAR_DECODE_RESUME_RAWSET;
            at_object = mar_read_pair_value(L, D, &body, &tag);
            break;
        case MAR_DECODE_RESUME_RAWSET:
            lua_rawset(L, -3);
            break;
        case MAR_DECODE_RESUME_RAWSETI:
            lua_rawseti(L, -2, f->key);
            break;
        default:
            // A frame just opened: nothing is pending.
            break;
        }
        if (at_object || mar_read_pairs(L, D, f, &body, &tag)) {
            if (MarshalDecodeFrame *opened = mar_read_object(L, D, &body, tag)) {
                // The frame below keeps where its copy got to, for when
                // the walk comes back to it.
                opened[-1].body.position = body.position;
                f = opened;
                body = f->body;
                resume = MAR_DECODE_RESUME_PAIR;
            } else {
                // A whole value: a reference, or a userdata read as nil.
                resume = f->resume;
            }
            continue;
        }
        if (f->kind != MAR_FRAME_TABLE) mar_read_close_body(L, D, f);
        if (--D->depth == 0) return;
        f = &D->frames[D->depth - 1];
        body = f->body;
        resume = f->resume;
    }
}

}  // namespace

__attribute__((noinline)) void mar_read_error(lua_State *L, const MarshalDecoder *D, MarshalDecodeFault fault,
                                              int status, int number, const char *found, const char *wanted) {
#ifdef TOLVANE_FAULT_INJECTION
    tlv_test_note_decode_fault(fault);
#endif
    MarshalBuffer *held = D->held;
    switch (fault) {
    case MAR_FAULT_EMPTY:
        mar_raise(L, held, MAR_MSG_BAD_HEADER);
    case MAR_FAULT_MAGIC:
        mar_raise(L, held, MAR_MSG_BAD_MAGIC);
    case MAR_FAULT_TABLE_SUBTAG:
        mar_raise(L, held, MAR_MSG_BAD_DATA);
    case MAR_FAULT_CHUNK:
        mar_raise_caught(L, held, status);
    case MAR_FAULT_CONSTANTS:
        mar_raise(L, held, MAR_MSG_CONSTANTS, number, found, wanted);
    case MAR_FAULT_CONSTANTS_ARGUMENT:
        mar_raise(L, held, MAR_MSG_BAD_CONSTANTS_DECODE);
    case MAR_FAULT_SHORT:
    case MAR_FAULT_TAG:
    case MAR_FAULT_UPVALUE_KEY:
    case MAR_FAULT_UPVALUE_RANGE:
    case MAR_FAULT_UPVALUE_NAME:
        break;
    }
    mar_raise(L, held, MAR_MSG_BAD_CODE);
}

namespace {

// A script's string: its first byte, and the constants argument beside it.
inline void mar_read_header(lua_State *L, const MarshalDecoder *D, const unsigned char *string, size_t length) {
    if (length == 0) mar_read_error(L, D, MAR_FAULT_EMPTY);
    if (string[0] != MAR_HEADER_MAGIC) mar_read_error(L, D, MAR_FAULT_MAGIC);
    int constants = lua_type(L, MAR_SLOT_CONSTANTS);
    if (constants == LUA_TNONE)
        lua_pushnil(L);  // as mar_encode: no table per call for no constants
    else if (constants != LUA_TNIL && constants != LUA_TTABLE)
        mar_read_error(L, D, MAR_FAULT_CONSTANTS_ARGUMENT);
    lua_settop(L, MAR_SLOT_REFERENCES);
}

// The one decode of a string, for both entries: the decoder's record lives
// in this frame and the walk is in line in it. A script's string (`script`)
// has its header and the constants argument checked first.
__attribute__((noinline)) void mar_decode_call(lua_State *L, const unsigned char *string, size_t length,
                                               int references, MarshalBuffer *held, int strings_slot, bool script) {
    MarshalDecoder D;
    D.held = held;
    D.strings_slot = strings_slot;
    if (script) mar_read_header(L, &D, string, length);
    // Room for the walk's slot, the object slots and the first level.
    if (!lua_checkstack(L, 1 + MAR_DECODE_OBJECT_SLOTS + MAR_DECODE_LEVEL_SLOTS))
        mar_raise(L, D.held, MAR_MSG_DECODE_STACK);
    size_t count = lua_objlen(L, MAR_SLOT_CONSTANTS);
    // More constants than the reference numbers reach are never referred to.
    D.constants = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    int64_t beyond = static_cast<int64_t>(references) - static_cast<int64_t>(D.constants) - MAR_DECODE_OBJECT_SLOTS;
    D.references = beyond > 0 ? static_cast<int>(beyond) : 0;
    lua_pushnil(L);
    lua_replace(L, MAR_SLOT_REFERENCES);  // the reference table, made when the slots are full
    D.next_number = D.constants + 1;
    D.rebuilt = 0;
    D.reference_table = false;
    D.depth = 0;
    lua_pushnil(L);  // the walk's slot, filled if its frames outgrow the call's
    // MAR_SLOT_DECODE_WALK, one higher for mar_clone.
    static_assert(MAR_SLOT_DECODE_WALK == MAR_SLOT_REFERENCES + 1, "the walk follows the reference table");
    static_assert(MAR_SLOT_DECODE_OBJECTS == MAR_SLOT_DECODE_WALK + 1, "the objects follow the walk");
    D.walk_slot = lua_gettop(L);
    D.frames = D.local_frames;
    D.frame_capacity = MAR_DECODE_FRAMES_IN_CALL;
    // The object slots: settop fills them with nil.
    D.object_slot = D.walk_slot + 1;
    lua_settop(L, D.walk_slot + static_cast<int>(MAR_DECODE_OBJECT_SLOTS));
    // Without the room for its slots there is no cache: it must not make a
    // decode fail that would pass without it. mar_clone's buffer holds no
    // string bytes for it to look at (marshal_clone.hpp).
    D.key_slots = 0;
    if (strings_slot == 0 && length >= MAR_KEY_CACHE_FROM &&
        lua_checkstack(L, MAR_KEY_CACHE_SLOTS + MAR_DECODE_LEVEL_SLOTS)) {
        D.key_slots = lua_gettop(L) + 1;
        lua_settop(L, D.key_slots + MAR_KEY_CACHE_SLOTS - 1);
        for (MarshalCachedKey &k : D.keys) k.length = 0;
    }

    // Regions are measured in 32 bits; the part of a longer string beyond
    // that is never looked at, as bytes behind the value never are.
    size_t rest = length - 1;
    MarshalRegion top = {string + 1, rest > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rest), 0};
    mar_decode_walk(L, &D, &top);
}

}  // namespace

void mar_decode_string(lua_State *L, const unsigned char *string, size_t length) {
    mar_decode_call(L, string, length, 0, nullptr, 0, true);
}

void mar_decode_bytes(lua_State *L, const unsigned char *string, size_t length, int references,
                      MarshalBuffer *held, int strings_slot) {
    mar_decode_call(L, string, length, references, held, strings_slot, false);
}
