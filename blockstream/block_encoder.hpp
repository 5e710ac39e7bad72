// The block stream encoder's entry, for pack and append.
#pragma once

#include "lua.hpp"
#include "block_chain.hpp"

// Encodes the arguments from `first` on behind the values of the chain
// `head` (a new chain when NULL) and returns the finished chain. Any error
// releases the whole chain.
BlockNode *blk_encode_values(lua_State *L, BlockNode *head, int first);
