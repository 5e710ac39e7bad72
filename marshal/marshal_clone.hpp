// What mar_clone's own buffer holds beside the format: the encoding never
// leaves the call, so a long string goes through it by reference. The string
// is anchored in a table of the call and the buffer holds this tag and the
// string's index there; the decoding pushes the very same string, where
// the bytes would be copied in and out and interned again. The string a
// script gets back is the same either way (strings are interned).
#pragma once

#include <cstddef>

// Past MAR_TAG_LAST: a string of mar_decode that holds it is refused.
constexpr unsigned char MAR_TAG_CLONE_STRING = 0xC4;

// Strings shorter than this are copied. Measured by instructions on the
// bench's workloads, under both interpreters: from 16 bytes on, anchoring and
// fetching a string costs less than copying and interning it; below, the
// decoder's key cache makes the short keys that documents repeat cheaper
// copied (referencing every string costs records 6% more).
constexpr size_t MAR_CLONE_STRING_FROM = 16;

// The table of anchored strings, in mar_clone's stack: above the holder,
// below the walks' slots; nil until the first long string.
constexpr int MAR_SLOT_CLONE_STRINGS = 5;
