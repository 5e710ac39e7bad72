// Marshal stream encoder.
//
// The whole encoding goes into one growing buffer. A body or chunk needs its
// size in front of it, so a 4-byte field is reserved, the bytes are written
// behind it and the size is filled in afterwards: every byte is copied once,
// whatever its depth, and nothing but the result buffer is ever allocated.
//
// The first 4 KiB go to storage in the caller's frame, so a small value
// costs no allocation. A larger one moves to the C heap, owned by a userdata
// with a __gc (its metatable made once, an upvalue of the function): an
// error raised in the middle, by the encoder, by a __persist hook or by the
// runtime, unwinds past it and leaves the block to the collector; the normal
// path frees the block at once.
//
// The walk over nested bodies keeps its open bodies as frames, not as C
// recursion: a hook may start another encoding from inside a body, and every
// call then takes the same small C stack, whatever the depth of its value.
#include "marshal_encoder.hpp"

#include <cstring>

#include "../common/hot.hpp"
#include "../common/little_endian.hpp"
#include "../common/short_copy.hpp"
#include "function_name.hpp"
#include "marshal_clone.hpp"
#include "marshal_frames.hpp"

namespace {

[[noreturn]] void mar_write_failed(lua_State *L, MarshalEncoder *E) {
    mar_raise(L, E->buffer, E->buffer->status == tlv::WRITE_TOO_LONG ? MAR_MSG_TOO_LONG : MAR_MSG_NO_MEMORY);
}

[[noreturn]] __attribute__((noinline, cold)) void mar_write_too_long(lua_State *L, MarshalEncoder *E) {
    mar_raise(L, E->buffer, MAR_MSG_TOO_LONG);
}

// Moves the buffer record into a userdata whose __gc frees its heap block,
// kept alive in the holder slot for the rest of the encoding. Done before the
// first heap block exists, so that the block always has an owner.
void mar_write_adopt(lua_State *L, MarshalEncoder *E) {
    if (E->buffer != &E->start) return;
    auto *held = static_cast<MarshalBuffer *>(lua_newuserdata(L, sizeof(MarshalBuffer)));
    *held = E->start;
    lua_pushvalue(L, lua_upvalueindex(MAR_HOLDER_META_UPVALUE));
    lua_setmetatable(L, -2);
    lua_replace(L, MAR_SLOT_HOLDER);
    E->buffer = held;
}

__attribute__((noinline)) void mar_write_grow(lua_State *L, MarshalEncoder *E, size_t n) {
    mar_write_adopt(L, E);
    if (!E->buffer->heap) {
        // Leaving the record: the first heap block is MAR_ENCODE_FIRST_HEAP.
        size_t first = MAR_ENCODE_FIRST_HEAP - E->buffer->length - 1;
        if (n < first) n = first;
    }
    if (!mar_buffer_grow(E->buffer, n)) mar_write_failed(L, E);
}

// Room for n more bytes; the buffer record may move, so callers fetch it after.
inline MarshalBuffer *mar_write_room(lua_State *L, MarshalEncoder *E, size_t n) {
    MarshalBuffer *b = E->buffer;
    if (b->capacity - b->length < n) {
        mar_write_grow(L, E, n);
        b = E->buffer;
    }
    return b;
}

inline void mar_write_bytes(lua_State *L, MarshalEncoder *E, const unsigned char *bytes, size_t n) {
    MarshalBuffer *b = mar_write_room(L, E, n);
    std::memcpy(b->data + b->length, bytes, n);
    b->length += n;
}

inline void mar_write_byte(lua_State *L, MarshalEncoder *E, unsigned char byte) { mar_write_bytes(L, E, &byte, 1); }

inline void mar_write_u32(lua_State *L, MarshalEncoder *E, uint32_t v) {
    unsigned char field[MAR_FIELD_BYTES];
    tlv::le_store_u32(field, v);
    mar_write_bytes(L, E, field, MAR_FIELD_BYTES);
}

// Reserves a size field and returns its offset.
inline size_t mar_write_open_field(lua_State *L, MarshalEncoder *E) {
    MarshalBuffer *b = mar_write_room(L, E, MAR_FIELD_BYTES);
    size_t at = b->length;
    b->length += MAR_FIELD_BYTES;
    return at;
}

// `elided`: the bytes of mar_clone's strings not written since the field
// opened, which a marshal string would hold.
inline void mar_write_close_field(lua_State *L, MarshalEncoder *E, size_t at, uint64_t elided = 0) {
    if (!mar_buffer_close_field(E->buffer, at, elided)) mar_write_failed(L, E);
}

inline bool mar_is_object(int t) { return t == LUA_TTABLE || t == LUA_TFUNCTION || t == LUA_TUSERDATA; }

// A string of mar_clone: anchored in the call's table of strings, the
// buffer holds its index. Its length is checked as a marshal string's would
// be, and counted as written, so that every error comes as from mar_encode.
__attribute__((noinline)) void mar_write_clone_string(lua_State *L, MarshalEncoder *E, int index, size_t len) {
    if (static_cast<uint64_t>(len) > mar_field_max()) {
        mar_write_byte(L, E, MAR_TAG_STRING);
        mar_raise(L, E->buffer, MAR_MSG_TOO_LONG);
    }
    if (E->string_count == 0) {
        // Pushed and replaced at once: a relative index still holds.
        lua_createtable(L, 0, 0);
        lua_replace(L, E->strings_slot);
    }
    lua_pushvalue(L, index);
    lua_rawseti(L, E->strings_slot, static_cast<int>(++E->string_count));
    unsigned char field[1 + MAR_FIELD_BYTES];
    field[0] = MAR_TAG_CLONE_STRING;
    tlv::le_store_u32(field + 1, E->string_count);
    mar_write_bytes(L, E, field, sizeof field);
    E->elided += len;
}

// Appends a value that is not an object. Inlined in the walk: the scalars,
// most values, then cost no call of their own.
TLV_HOT void mar_write_scalar(lua_State *L, MarshalEncoder *E, int index, int t) {
    switch (t) {
    case LUA_TNIL:
        mar_write_byte(L, E, MAR_TAG_NIL);
        return;
    case LUA_TBOOLEAN: {
        unsigned char field[1 + MAR_BOOLEAN_BYTES] = {MAR_TAG_BOOLEAN,
                                                      static_cast<unsigned char>(lua_toboolean(L, index) ? 1 : 0)};
        mar_write_bytes(L, E, field, sizeof field);
        return;
    }
    case LUA_TNUMBER: {
        unsigned char field[MAR_NUMBER_FIELD];
        field[0] = MAR_TAG_NUMBER;
        tlv::le_store_double(field + 1, static_cast<double>(lua_tonumber(L, index)));
        mar_write_bytes(L, E, field, sizeof field);
        return;
    }
    case LUA_TSTRING: {
        size_t len;
        const char *bytes = lua_tolstring(L, index, &len);
        if (__builtin_expect(E->strings_slot != 0, 0)) {
            mar_write_clone_string(L, E, index, len);
            return;
        }
        MarshalBuffer *b = E->buffer;
        // With room for the whole field already there, it is written in one
        // step; otherwise piece by piece, growing as needed.
        constexpr size_t header = 1 + MAR_FIELD_BYTES;
        size_t room = b->capacity - b->length;
        if (room >= header && len <= room - header && static_cast<uint64_t>(len) <= mar_field_max()) {
            // The new length is taken before the copy, whose byte stores
            // would have it read again.
            size_t length = b->length + header + len;
            unsigned char *at = b->data + b->length;
            at[0] = MAR_TAG_STRING;
            tlv::le_store_u32(at + 1, static_cast<uint32_t>(len));
            tlv::copy_short(at + header, bytes, len);
            b->length = length;
            return;
        }
        mar_write_byte(L, E, MAR_TAG_STRING);
        if (static_cast<uint64_t>(len) > mar_field_max()) mar_raise(L, E->buffer, MAR_MSG_TOO_LONG);
        mar_write_u32(L, E, static_cast<uint32_t>(len));
        mar_write_bytes(L, E, reinterpret_cast<const unsigned char *>(bytes), len);
        return;
    }
    default:
        // Light userdata and threads: refused before any lookup.
        mar_raise(L, E->buffer, MAR_MSG_BAD_TYPE, lua_typename(L, t));
    }
}

inline size_t mar_write_reference_hash(const void *object) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object) >> 3);
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32);
}

// The reference number of the object, 0 when it was never registered. A
// lookup that finds nothing notes the empty entry it ended on: the object is
// registered next, in that entry, without a second probe.
inline uint32_t mar_write_reference_find(MarshalEncoder *E, const void *object) {
    size_t i = mar_write_reference_hash(object) & E->reference_mask;
    for (;;) {
        const MarshalReference &r = E->references[i];
        if (r.object == object) return r.number;
        if (r.object == nullptr) {
            E->vacant = i;
            E->vacant_for = object;
            return 0;
        }
        i = (i + 1) & E->reference_mask;
    }
}

// Sets the object's number, over any it had (a constant listed twice keeps
// its last place).
void mar_write_reference_store(MarshalEncoder *E, const void *object, uint32_t number) {
    size_t i = mar_write_reference_hash(object) & E->reference_mask;
    while (E->references[i].object != nullptr && E->references[i].object != object)
        i = (i + 1) & E->reference_mask;
    if (E->references[i].object == nullptr) ++E->reference_count;
    E->references[i].object = object;
    E->references[i].number = number;
}

// The anchor table, made the first time the call's record is outgrown.
__attribute__((noinline)) void mar_write_anchor_table(lua_State *L, MarshalEncoder *E) {
    lua_createtable(L, MAR_ANCHOR_SLOTS, 1);
    lua_replace(L, MAR_SLOT_REFERENCES);
    E->anchor_table = true;
}

// A new, empty table of `entries` (a power of 2) in a userdata that replaces
// the old one in the anchor table; the old entries move over.
__attribute__((noinline)) void mar_write_references_resize(lua_State *L, MarshalEncoder *E, size_t entries) {
    if (entries > SIZE_MAX / 2 / sizeof(MarshalReference)) mar_raise(L, E->buffer, MAR_MSG_NO_MEMORY);
    if (!E->anchor_table) mar_write_anchor_table(L, E);
    auto *table = static_cast<MarshalReference *>(lua_newuserdata(L, entries * sizeof(MarshalReference)));
    std::memset(table, 0, entries * sizeof(MarshalReference));
    MarshalReference *old = E->references;
    size_t old_entries = E->reference_mask + 1;
    E->vacant_for = nullptr;
    E->references = table;
    E->reference_mask = entries - 1;
    E->reference_count = 0;
    for (size_t i = 0; i < old_entries; ++i)
        if (old[i].object != nullptr) mar_write_reference_store(E, old[i].object, old[i].number);
    // Until this store the old userdata is still anchored, the new one on
    // the stack.
    lua_rawseti(L, MAR_SLOT_REFERENCES, MAR_ANCHOR_HASH_INDEX);
}

// Anchors the object at index (relative to a top that it pushes over
// first): in the next free stack slot of the call, or
// in the anchor table, whose keys are dense from 1 so that they stay in its
// array part.
inline void mar_write_anchor(lua_State *L, MarshalEncoder *E, int index) {
    lua_pushvalue(L, index);
    int k = E->anchored++;
    if (k < MAR_ANCHOR_SLOTS) {
        lua_replace(L, E->anchor_slot + k);
        return;
    }
    if (__builtin_expect(!E->anchor_table, 0)) mar_write_anchor_table(L, E);
    lua_rawseti(L, MAR_SLOT_REFERENCES, k - MAR_ANCHOR_SLOTS + 1);
}

// The object at index, whose address is `object`, takes the number: kept at
// most half full, and the object anchored. A value of a few objects
// allocates nothing for them. The table grows fourfold: every growth stores
// each entry again, at addresses that miss the cache, which costs more than
// the lookups a sparser table saves or loses.
void mar_write_reference_add(lua_State *L, MarshalEncoder *E, int index, const void *object, uint32_t number) {
    if ((E->reference_count + 1) * 2 > E->reference_mask + 1)
        mar_write_references_resize(L, E, (E->reference_mask + 1) * 4);
    if (E->vacant_for == object) {
        MarshalReference &r = E->references[E->vacant];
        r.object = object;
        r.number = number;
        ++E->reference_count;
    } else {
        mar_write_reference_store(E, object, number);
    }
    E->vacant_for = nullptr;
    mar_write_anchor(L, E, index);
}

// The object on top, at address `object`, takes the next reference number.
void mar_write_register(lua_State *L, MarshalEncoder *E, const void *object) {
    mar_write_reference_add(L, E, -1, object, E->next_number);
    ++E->next_number;
}

// A table, function or userdata met before, or listed as a constant, is
// written as its reference number.
bool mar_write_reference(lua_State *L, MarshalEncoder *E, const void *object) {
    uint32_t number = mar_write_reference_find(E, object);
    if (number == 0) return false;
    unsigned char field[1 + MAR_FIELD_BYTES];
    field[0] = MAR_REFERENCE;
    tlv::le_store_u32(field + 1, number);
    mar_write_bytes(L, E, field, sizeof field);
    return true;
}

// The frames move to a userdata, sized for the deepest walk, the first time
// the call's own frames are full.
__attribute__((noinline)) void mar_write_spill_frames(lua_State *L, MarshalEncoder *E) {
    E->frame_capacity = MAR_ENCODE_DEPTH_LIMIT + 1;
    E->frames = tlv::spill_frames(L, E->frames, E->depth, E->frame_capacity, E->walk_slot);
}

// Each open body takes at most this many stack slots above the walk's own:
// the object's copy, the body table, the key and the value, and what a
// lookup, a registration or a hook call pushes.
constexpr int MAR_ENCODE_LEVEL_SLOTS = 8;

// Opens the body of the table on top, at stack index `body`: its size field,
// then a frame whose pairs the walk writes in lua_next order, returned.
inline MarshalEncodeFrame *mar_write_open_body(lua_State *L, MarshalEncoder *E, int body, int restore) {
    size_t at = mar_write_open_field(L, E);
    if (E->depth >= MAR_ENCODE_DEPTH_LIMIT) mar_raise(L, E->buffer, MAR_MSG_ENCODE_DEPTH, MAR_ENCODE_DEPTH_LIMIT);
    if (!lua_checkstack(L, MAR_ENCODE_LEVEL_SLOTS)) mar_raise(L, E->buffer, MAR_MSG_ENCODE_STACK);
    if (E->depth == E->frame_capacity) mar_write_spill_frames(L, E);
    lua_pushnil(L);  // lua_next's first key
    MarshalEncodeFrame *f = &E->frames[E->depth++];
    f->at = at;
    f->elided = E->elided;
    f->body = body;
    f->restore = restore;
    f->resume = MAR_ENCODE_RESUME_PAIR;
    return f;
}

// The object sits below its __persist field, which the hook call consumes.
// The hook gives the function that rebuilds the object; that function alone
// goes out, in a wrapper table {f}, whose body is opened.
MarshalEncodeFrame *mar_write_persisted(lua_State *L, MarshalEncoder *E, const void *object, int at, int restore) {
    // Registered first: the hook's function may refer back to the object.
    mar_write_reference_add(L, E, -2, object, E->next_number);
    ++E->next_number;
    lua_pushvalue(L, -2);
    lua_call(L, 1, 1);
    if (lua_type(L, -1) != LUA_TFUNCTION) mar_raise(L, E->buffer, MAR_MSG_PERSIST_RESULT);
    lua_createtable(L, 0, 0);
    lua_insert(L, -2);
    lua_rawseti(L, -2, MAR_WRAPPER_KEY);
    mar_write_byte(L, E, MAR_PERSISTED);
    return mar_write_open_body(L, E, at + 1, restore);
}

// A C function cannot be written: the refusal names it as scripts do
// (lua_getinfo has no name for a function met as a value).
[[noreturn]] __attribute__((noinline, cold)) void mar_write_refuse_c_function(lua_State *L, MarshalEncoder *E) {
    char name[MAR_FUNCTION_NAME_BYTES];
    mar_c_function_name(L, -1, name, sizeof name);
    mar_raise(L, E->buffer, MAR_MSG_C_FUNCTION, name);
}

// Kept out of the walk so the lua_Debug record does not sit in its frame.
// Returns the function's upvalue count; refuses C functions.
__attribute__((noinline)) int mar_write_upvalue_count(lua_State *L, MarshalEncoder *E) {
    lua_Debug ar;
    lua_pushvalue(L, -1);
    lua_getinfo(L, ">uS", &ar);
    if (std::strcmp(ar.what, "C") == 0) mar_write_refuse_c_function(L, E);
    return ar.nups;
}

// The chunk is written by lua_dump straight into the buffer. The writer never
// raises nor touches the Lua state (LuaJIT runs it under a protected call of
// its own): it stops the dump and the failure is raised here. So the holder
// is made before the dump starts, for whatever heap block the writer takes.
__attribute__((noinline)) void mar_write_chunk(lua_State *L, MarshalEncoder *E) {
    size_t at = mar_write_open_field(L, E);
    mar_write_adopt(L, E);
    int top = lua_gettop(L);
    int status = lua_dump(L, mar_buffer_append, E->buffer);
    if (E->buffer->status != tlv::WRITE_OK) {
        lua_settop(L, top);
        mar_write_failed(L, E);
    }
    if (status != 0) {
        // LuaJIT leaves the error of a dump that failed inside on the stack.
        if (lua_gettop(L) > top) mar_raise_caught(L, E->buffer, LUA_ERRRUN);
        mar_raise(L, E->buffer, MAR_MSG_DUMP);
    }
    lua_settop(L, top);
    mar_write_close_field(L, E, at);
}

// The function on top: its chunk, then the body of its upvalue table.
MarshalEncodeFrame *mar_write_function(lua_State *L, MarshalEncoder *E, const void *object, int at, int restore) {
    int nups = mar_write_upvalue_count(L, E);
    mar_write_register(L, E, object);
    mar_write_byte(L, E, MAR_INLINE);
    mar_write_chunk(L, E);
    lua_createtable(L, 0, 0);
    for (int i = 1; i <= nups; ++i) {
        // Nothing comes back for a function whose chunk had its debug
        // information stripped; those upvalues are not written.
        if (lua_getupvalue(L, -2, i) != nullptr) lua_rawseti(L, -2, i);
    }
    return mar_write_open_body(L, E, at + 1, restore);
}

// Starts the table, function or userdata of type t at stack index `at`,
// which is the top, or the top but one when `copy` is set. Returns the frame
// of the body it opened, which the walk goes on with; nullptr when the
// object was written whole, as a reference, and the stack is back at
// `restore`. Objects work on a copy on top, so that the key and value of an
// enclosing walk stay where they are; a value already on top (the value of a
// pair) is worked on where it is. The walk knows its stack's shape, so the
// indexes are worked out, not asked for.
__attribute__((noinline)) MarshalEncodeFrame *mar_write_object(lua_State *L, MarshalEncoder *E, int at, int t,
                                                          int restore, bool copy) {
    if (copy) {
        lua_pushvalue(L, at);
        at += 2;
    }
    mar_write_byte(L, E, static_cast<unsigned char>(t));
    const void *object = lua_topointer(L, -1);
    if (mar_write_reference(L, E, object)) {
        lua_settop(L, restore);
        return nullptr;
    }
    if (t == LUA_TTABLE) {
        // Most tables have no metatable: one cheap call settles it. Otherwise
        // the same raw lookup as luaL_getmetafield, leaving the field above
        // the table.
        if (lua_getmetatable(L, -1)) {
            lua_pushliteral(L, "__persist");
            lua_rawget(L, -2);
            if (lua_type(L, -1) != LUA_TNIL) {
                lua_remove(L, -2);
                return mar_write_persisted(L, E, object, at, restore);
            }
            lua_settop(L, -3);
        }
        mar_write_register(L, E, object);
        mar_write_byte(L, E, MAR_INLINE);
        return mar_write_open_body(L, E, at, restore);
    }
    if (t == LUA_TFUNCTION) return mar_write_function(L, E, object, at, restore);
    if (!luaL_getmetafield(L, -1, "__persist")) mar_raise(L, E->buffer, MAR_MSG_USERDATA);
    return mar_write_persisted(L, E, object, at, restore);
}

// What a frame's pairs stopped at: the key or the value of the current pair
// is an object, which the walk opens.
enum MarshalEncodeMet : int {
    MAR_ENCODE_MET_NONE = 0,  // the body is done
    MAR_ENCODE_MET_KEY = 1,   // the key, at body + 1, with its value above it
    MAR_ENCODE_MET_VALUE = 2, // the value, on top at body + 2
};

// Writes the value of the current pair, on top above its key, and pops it;
// an object is left for the walk, its type in *type.
TLV_HOT MarshalEncodeMet mar_write_pair_value(lua_State *L, MarshalEncoder *E, int *type) {
    int t = lua_type(L, -1);
    if (mar_is_object(t)) {
        *type = t;
        return MAR_ENCODE_MET_VALUE;
    }
    mar_write_scalar(L, E, -1, t);
    lua_settop(L, -2);
    return MAR_ENCODE_MET_NONE;
}

// Writes the pairs of the top frame's table, at stack index f->body, in
// lua_next order, until a key or a value is an object, whose type goes in
// *type.
TLV_HOT MarshalEncodeMet mar_write_pairs(lua_State *L, MarshalEncoder *E, const MarshalEncodeFrame *f, int *type) {
    while (lua_next(L, f->body) != 0) {
        // The key is at body + 1, the value at body + 2.
        int t = lua_type(L, -2);
        if (mar_is_object(t)) {
            *type = t;
            return MAR_ENCODE_MET_KEY;
        }
        mar_write_scalar(L, E, -2, t);
        if (mar_write_pair_value(L, E, type) != MAR_ENCODE_MET_NONE) return MAR_ENCODE_MET_VALUE;
    }
    return MAR_ENCODE_MET_NONE;
}

// Starts the object of type t that the pairs of f stopped at. A key's
// object is worked on as a copy above its value, which waits (its copy goes
// when its body is done); a value is worked on where it is, and goes once
// written. Returns the frame it opened, or nullptr when the object was
// written whole (a reference), the frame then going on where its resume
// state says.
inline MarshalEncodeFrame *mar_write_met(lua_State *L, MarshalEncoder *E, MarshalEncodeFrame *f,
                                         MarshalEncodeMet met, int t) {
    if (met == MAR_ENCODE_MET_KEY) {
        f->resume = MAR_ENCODE_RESUME_VALUE;
        return mar_write_object(L, E, f->body + 1, t, f->body + 2, true);
    }
    f->resume = MAR_ENCODE_RESUME_PAIR;
    return mar_write_object(L, E, f->body + 2, t, f->body + 1, false);
}

// Writes the value on top. Open bodies are frames, not C recursion: the
// steps report an object they meet, the walk starts it (mar_write_object
// opens its body as a frame), and when a body is done the frame closes and
// the loop goes on with the one below, where its resume state says.
void mar_encode_walk(lua_State *L, MarshalEncoder *E) {
    int t = lua_type(L, -1);
    if (!mar_is_object(t)) {
        mar_write_scalar(L, E, -1, t);
        return;
    }
    int top = lua_gettop(L);
    MarshalEncodeFrame *f = mar_write_object(L, E, top, t, top, false);
    if (f == nullptr) return;
    MarshalEncodeResume resume = MAR_ENCODE_RESUME_PAIR;
    for (;;) {
        MarshalEncodeMet met = MAR_ENCODE_MET_NONE;
        int type = LUA_TNIL;  // of the object met
        if (resume == MAR_ENCODE_RESUME_VALUE) {
            // The key was an object and is written: its value comes next.
            f->resume = MAR_ENCODE_RESUME_PAIR;
            met = mar_write_pair_value(L, E, &type);
        }
        if (met == MAR_ENCODE_MET_NONE) met = mar_write_pairs(L, E, f, &type);
        if (met != MAR_ENCODE_MET_NONE) {
            if (MarshalEncodeFrame *opened = mar_write_met(L, E, f, met, type)) {
                f = opened;
                resume = MAR_ENCODE_RESUME_PAIR;
            } else {
                resume = f->resume;
            }
            continue;
        }
        mar_write_close_field(L, E, f->at, E->elided - f->elided);
        lua_settop(L, f->restore);
        if (--E->depth == 0) return;
        f = &E->frames[E->depth - 1];
        resume = f->resume;
    }
}

}  // namespace

void mar_encode_to_buffer(lua_State *L, MarshalEncoder *E, bool clone) {
    if (lua_type(L, MAR_SLOT_VALUE) == LUA_TNONE) lua_pushnil(L);
    int constants = lua_type(L, MAR_SLOT_CONSTANTS);
    // No constants is nil, whether absent or given: a table made for it would
    // be one more object per call for the collector.
    if (constants == LUA_TNONE) lua_pushnil(L);
    else if (constants != LUA_TNIL && constants != LUA_TTABLE) mar_raise(L, nullptr, MAR_MSG_BAD_CONSTANTS_ENCODE);
    lua_settop(L, MAR_SLOT_CONSTANTS);

    size_t n = lua_objlen(L, MAR_SLOT_CONSTANTS);
    lua_pushnil(L);  // the anchor table, made when the record is outgrown
    lua_pushnil(L);  // the holder slot, filled if the buffer moves to the heap
    E->strings_slot = 0;
    E->string_count = 0;
    E->elided = 0;
    if (clone) {
        lua_pushnil(L);  // mar_clone's strings, made with the first
        E->strings_slot = MAR_SLOT_CLONE_STRINGS;
    }
    // The anchor slots: settop fills them with nil. Room for them, the walk's
    // slot, the value and a constant or a registration above.
    if (!lua_checkstack(L, MAR_ANCHOR_SLOTS + 4)) mar_raise(L, nullptr, MAR_MSG_ENCODE_STACK);
    // MAR_SLOT_ENCODE_ANCHORS, one higher for mar_clone.
    static_assert(MAR_SLOT_ENCODE_ANCHORS == MAR_SLOT_HOLDER + 1, "the anchors follow the holder");
    E->anchor_slot = lua_gettop(L) + 1;
    E->anchored = 0;
    E->anchor_table = false;
    lua_settop(L, E->anchor_slot + MAR_ANCHOR_SLOTS - 1);
    std::memset(E->local_references, 0, sizeof E->local_references);
    E->references = E->local_references;
    E->reference_mask = MAR_REFERENCES_IN_CALL - 1;
    E->reference_count = 0;
    E->vacant_for = nullptr;
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, MAR_SLOT_CONSTANTS, static_cast<int>(i));
        // Only objects are ever looked up; other constants could never match.
        int t = lua_type(L, -1);
        if (mar_is_object(t)) mar_write_reference_add(L, E, -1, lua_topointer(L, -1), static_cast<uint32_t>(i));
        lua_settop(L, -2);
    }
    lua_pushnil(L);  // the walk's slot, filled if its frames outgrow the call's
    static_assert(MAR_SLOT_ENCODE_WALK == MAR_SLOT_ENCODE_ANCHORS + MAR_ANCHOR_SLOTS, "the walk follows the anchors");
    E->walk_slot = lua_gettop(L);
    E->frames = E->local_frames;
    E->frame_capacity = MAR_ENCODE_FRAMES_IN_CALL;

    mar_buffer_init(&E->start, E->first, sizeof E->first);
    E->buffer = &E->start;
    E->next_number = static_cast<uint32_t>(n + 1);
    E->depth = 0;
    lua_pushvalue(L, MAR_SLOT_VALUE);
    mar_write_byte(L, E, MAR_HEADER_MAGIC);
    mar_encode_walk(L, E);
    // A value whose fields all fit may still not: a top-level string of
    // 2^32 - 5 bytes or more, a function whose chunk and upvalues together
    // pass 4 GiB. It would not decode.
    if (static_cast<uint64_t>(E->buffer->length - 1) + E->elided > mar_value_max()) mar_write_too_long(L, E);
}
