// The frames of a marshal walk start in the call's own record; a deeper
// value moves them to a userdata in a stack slot of the walk, so that they
// cost the C stack nothing and a raise leaves them to the collector.
#pragma once

#include <cstring>

#include "lua.hpp"

namespace tlv {

// Moves the `count` frames in use to a userdata of `capacity` frames, which
// takes stack slot `slot`, and returns the new place.
template <typename Frame>
Frame *spill_frames(lua_State *L, const Frame *frames, int count, int capacity, int slot) {
    auto *moved = static_cast<Frame *>(lua_newuserdata(L, sizeof(Frame) * static_cast<size_t>(capacity)));
    std::memcpy(moved, frames, sizeof(Frame) * static_cast<size_t>(count));
    lua_replace(L, slot);
    return moved;
}

}  // namespace tlv
