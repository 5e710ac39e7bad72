// Limits and line codes of the block stream decoder that are its own choice;
// the other line codes are fixed by the stream format's checks.
#pragma once

// Tables nested deeper than this are refused. The encoder writes at most 33
// levels; the bound keeps the decoder's recursion far from the C stack's end.
constexpr int BLK_DECODE_DEPTH_LIMIT = 64;

// A string whose bytes are fewer than its length.
constexpr int BLK_LINE_SHORT_STRING_BYTES = 565;
// Type code 7 where a table needs an array value, a key or a value.
constexpr int BLK_LINE_NO_VALUE_IN_TABLE = 583;
