-- The wire facts of both Tolvane streams that tolvane-inspect reads, named as
-- in blockstream/block_format.hpp and marshal/marshal_format.hpp, whose
-- values they must equal (tests/lua/test_format_table.lua checks each one).
-- Asking for a name that is not here is an error, not a silent nil.
local F = {
  -- Block stream: the length word in front of the values, and the longest
  -- stream it may count.
  BLK_LENGTH_WORD_BYTES = 4,
  BLK_STREAM_MAX = 2147483647,

  -- The type byte: type code in its low BLK_TYPE_BITS bits, parameter above.
  BLK_TYPE_BITS = 3,
  BLK_NIL = 0,
  BLK_BOOLEAN = 1,
  BLK_NUMBER = 2,
  BLK_USERDATA = 3,
  BLK_SHORT_STRING = 4,
  BLK_LONG_STRING = 5,
  BLK_TABLE = 6,
  BLK_TYPE_NONE = 7,

  -- A number's parameter is its payload's byte count.
  BLK_NUM_ZERO = 0,
  BLK_NUM_BYTE = 1,
  BLK_NUM_WORD = 2,
  BLK_NUM_DWORD = 4,
  BLK_NUM_REAL = 8,

  -- A light userdata's address field.
  BLK_ADDRESS_BYTES = 4,

  -- A long string's parameter is the width of its length field.
  BLK_LONG_WIDTH_WORD = 2,
  BLK_LONG_WIDTH_DWORD = 4,

  -- Tables: from this parameter on the array count follows as a number,
  -- truncated toward zero; counts outside [LOWEST, BEYOND) are refused.
  BLK_COUNT_FOLLOWS = 31,
  BLK_COUNT_LOWEST = -2147483648,
  BLK_COUNT_BEYOND = 2147483648,

  -- Line codes of the stream error, and its message.
  BLK_LINE_NUM_BYTE = 447,
  BLK_LINE_NUM_WORD = 454,
  BLK_LINE_NUM_DWORD = 461,
  BLK_LINE_NUM_REAL = 468,
  BLK_LINE_NUM_WIDTH = 472,
  BLK_LINE_USERDATA = 482,
  BLK_LINE_COUNT = 506,
  BLK_LINE_LONG_WORD = 550,
  BLK_LINE_LONG_WIDTH = 555,
  BLK_LINE_LONG_DWORD = 559,
  BLK_LINE_STRING_BYTES = 565,
  BLK_LINE_TABLE_ENDS = 577,
  BLK_LINE_NO_VALUE_IN_TABLE = 583,
  BLK_LINE_LENGTH_WORD = 589,
  BLK_MSG_STREAM = "Invalid serialize stream %d (line:%d)",

  BLK_DECODE_DEPTH_LIMIT = 64,
  BLK_MSG_DECODE_DEPTH = "serialize stream nested too deep (limit is %d levels)",

  -- Marshal stream: the magic byte, then one value: a tag byte, the Lua 5.1
  -- type code, then its payload.
  MAR_HEADER_MAGIC = 0x8E,
  MAR_TAG_NIL = 0,
  MAR_TAG_BOOLEAN = 1,
  MAR_TAG_LIGHTUSERDATA = 2,
  MAR_TAG_NUMBER = 3,
  MAR_TAG_STRING = 4,
  MAR_TAG_TABLE = 5,
  MAR_TAG_FUNCTION = 6,
  MAR_TAG_USERDATA = 7,
  MAR_TAG_THREAD = 8,

  -- Sub-tags of tables, functions and userdata.
  MAR_REFERENCE = 1,
  MAR_INLINE = 2,
  MAR_PERSISTED = 3,

  -- Payload widths: a boolean, a double, and every 4-byte field.
  MAR_BOOLEAN_BYTES = 1,
  MAR_NUMBER_BYTES = 8,
  MAR_FIELD_BYTES = 4,
  MAR_FIELD_MAX = 4294967295,
  MAR_UPVALUE_INDEX_LIMIT = 255,

  MAR_DECODE_DEPTH_LIMIT = 256,
  MAR_MSG_DECODE_DEPTH = "marshal string nested too deep (limit is %d levels)",

  -- The decoder's fixed messages.
  MAR_MSG_BAD_HEADER = "bad header",
  MAR_MSG_BAD_MAGIC = "bad magic",
  MAR_MSG_BAD_CODE = "bad code",
  MAR_MSG_BAD_DATA = "bad encoded data",
}

return setmetatable(F, {
  __index = function(_, name) error("tolvane_format: no wire fact named " .. tostring(name), 2) end,
})
