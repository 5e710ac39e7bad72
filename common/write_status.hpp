// Why the last write of an output buffer failed. The chain writer and the
// marshal buffer report it without raising; their family's raise turns it
// into the Lua error.
#pragma once

namespace tlv {

enum WriteStatus : int {
    WRITE_OK = 0,
    WRITE_NO_MEMORY = 1,
    WRITE_TOO_LONG = 2,
};

}  // namespace tlv
