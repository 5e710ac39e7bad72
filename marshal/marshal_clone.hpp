// What mar_clone's own buffer holds beside the format: the encoding never
// leaves the call, so every string goes through it by reference. The string
// is anchored in a table of the call and the buffer holds this tag and the
// string's index there; the decoding pushes the very same string, where
// the bytes would be copied in and out and interned again. The string a
// script gets back is the same either way (strings are interned).
//
// Short strings too, though copying one costs fewer instructions (the
// decoder's key cache hands back a repeated key without interning it): by
// time, each copied string is hashed and looked up again in the
// interpreter's table of strings, a cache miss in a large program, while
// the anchors are written and read in order. Measured by time, copying
// those under 16 bytes made a clone of the bench's iso-codes documents 1.4
// to 1.7 times as slow as referencing them all, of its records 1.2 to 1.35
// times, under both interpreters; the other documents came out alike.
#pragma once

#include <cstddef>

// Past MAR_TAG_LAST: a string of mar_decode that holds it is refused.
constexpr unsigned char MAR_TAG_CLONE_STRING = 0xC4;

// The table of anchored strings, in mar_clone's stack: above the holder,
// below the walks' slots; nil until the first string.
constexpr int MAR_SLOT_CLONE_STRINGS = 5;
