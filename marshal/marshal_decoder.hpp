// Limits of the marshal decoder that are its own choice.
#pragma once

// Bodies (of inline tables, persisted objects' wrappers and functions'
// upvalues) that may be open at once; a deeper string is refused. The same
// bound as the encoder's, so that every string it writes decodes. A level
// takes about 150 bytes of C stack and at most three Lua stack slots. A
// persisted object's closure may decode again from inside a body: the nested
// decodes that Lua's limit of nested C calls allows, each at full depth, take
// under 4 MiB of C stack when optimized, where a bound of 2000 overflows 8 MiB.
constexpr int MAR_DECODE_DEPTH_LIMIT = 256;

// Lua 5.1 and LuaJIT allow at most 60 upvalues; an upvalue key above this
// bound cannot name one, and is refused before it is converted to an int.
constexpr int MAR_UPVALUE_INDEX_LIMIT = 255;
