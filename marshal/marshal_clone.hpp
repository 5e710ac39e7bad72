// What mar_clone's own buffer holds beside the format: the encoding never
// leaves the call, so every string goes through it by reference. The string
// is anchored in a table of the call and the buffer holds this tag and the
// string's index there; the decoding pushes the very same string, where
// the bytes would be copied in and out and interned again. The string a
// script gets back is the same either way (strings are interned).
//
// Short strings too: copying one costs fewer instructions, but by time each
// copy is hashed and interned again, which costs more (measured in 79884a8).
#pragma once

#include <cstddef>

// Past MAR_TAG_LAST: a string of mar_decode that holds it is refused.
constexpr unsigned char MAR_TAG_CLONE_STRING = 0xC4;

// The table of anchored strings, in mar_clone's stack: above the holder,
// below the walks' slots; nil until the first string.
constexpr int MAR_SLOT_CLONE_STRINGS = 5;
