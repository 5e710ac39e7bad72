#!/usr/bin/env lua5.1
-- tolvane-inspect: an annotated listing of a Tolvane block stream (a flat
-- buffer's bytes, length word first) or of a marshal string. Pure Lua 5.1,
-- runs under LuaJIT too, and needs no module: it only reads bytes, so it is
-- safe on untrusted files (it never loads the code a marshal string carries).
--
--   tolvane-inspect [--block | --marshal] [--constants N] FILE
--
-- FILE "-" reads standard input. Without --block or --marshal the kind is
-- told by the first byte: the marshal magic byte is a marshal string, unless
-- the file's length words lead from one flat buffer to the next to its end
-- (a file of one buffer, or a capture of several back to back). Exit
-- status: 0 for a well-formed stream, 1 when it is malformed or the file
-- cannot be read, 2 for a usage error. The wire facts come from
-- tolvane_format.lua, which the build makes from the format headers and puts
-- next to this script (build/tools/); an install writes into its copy where
-- it put the table.

local USAGE = "usage: tolvane-inspect [--block | --marshal] [--constants N] FILE"

local function fail_usage(text)
  io.stderr:write("tolvane-inspect: " .. text .. "\n" .. USAGE .. "\n")
  os.exit(2)
end

-- Where `cmake --install` put the table, written into the installed copy of
-- this script: relative to the script's own folder (so a staged, moved or
-- relocated prefix still works), then absolute (for a script reached through
-- a link from elsewhere). Empty in the source tree and the build folder.
local INSTALLED_FORMAT_DIRS = {}

-- In the build folder the table lies next to this script, whatever the
-- working directory; an installed script looks where the install put it, and
-- at last on package.path (the rock's command wrapper sets it).
local function load_format()
  local script = arg and arg[0]
  local candidates = {}
  local here = script and (script:match("^(.*[/\\])") or "./")
  if here then candidates[#candidates + 1] = here end
  for _, dir in ipairs(INSTALLED_FORMAT_DIRS) do
    if dir:sub(1, 1) == "/" then
      candidates[#candidates + 1] = dir .. "/"
    elseif here and dir ~= "" then
      candidates[#candidates + 1] = here .. dir .. "/"
    end
  end
  for _, dir in ipairs(candidates) do
    local path = dir .. "tolvane_format.lua"
    local f = io.open(path, "rb")
    if f then
      f:close()
      return assert(loadfile(path))()
    end
  end
  local ok, format = pcall(require, "tolvane_format")
  if not ok then
    io.stderr:write("tolvane-inspect: tolvane_format.lua is neither next to this script, nor where the install put it, " ..
                    "nor on package.path\n")
    os.exit(1)
  end
  return format
end

local F = load_format()

local BYTES_SHOWN = 10  -- bytes per line in the byte column: a tag and a double

---------------------------------------------------------------------------
-- Output

-- Deep nesting stops indenting at this depth and shows the depth instead.
local INDENT_SHOWN = 40

local function emit(offset, bytes, depth, text)
  local indent = string.rep("  ", math.min(depth, INDENT_SHOWN))
  if depth > INDENT_SHOWN then indent = indent .. "<depth " .. depth .. "> " end
  io.stdout:write(string.format("%8d  %-29s  %s%s\n", offset, bytes, indent, text))
end

-- A malformed stream: the listing so far, then one message naming the offset.
local Malformed = {}
local function malformed(offset, fmt, ...)
  error(setmetatable({offset = offset, text = string.format(fmt, ...)}, Malformed), 0)
end

---------------------------------------------------------------------------
-- Bytes

local data  -- the whole file

local function hex_of(first, count)
  local shown = count > BYTES_SHOWN and BYTES_SHOWN - 1 or count
  local parts = {}
  for i = 0, shown - 1 do
    parts[#parts + 1] = string.format("%02x", data:byte(first + i + 1))
  end
  if shown < count then parts[#parts + 1] = ".." end
  return table.concat(parts, " ")
end

-- Little-endian unsigned fields, and the 32-bit one read as signed.
local function u8(at) return data:byte(at + 1) end
local function u16(at) local a, b = data:byte(at + 1, at + 2) return a + b * 256 end
local function u32(at)
  local a, b, c, d = data:byte(at + 1, at + 4)
  return a + b * 256 + c * 65536 + d * 16777216
end
local function s32(at)
  local v = u32(at)
  return v >= 2147483648 and v - 4294967296 or v
end

-- An IEEE 754 double from its 8 little-endian bytes, without string.unpack.
local function double(at)
  local b = {data:byte(at + 1, at + 8)}
  local sign = b[8] >= 128 and -1 or 1
  local exponent = (b[8] % 128) * 16 + math.floor(b[7] / 16)
  local mantissa = b[7] % 16
  for i = 6, 1, -1 do mantissa = mantissa * 256 + b[i] end
  if exponent == 2047 then
    if mantissa == 0 then return sign * math.huge end
    return 0 / 0
  elseif exponent == 0 then
    return sign * math.ldexp(mantissa, -1074)
  end
  return sign * math.ldexp(mantissa + 2 ^ 52, exponent - 1075)
end

local function plural(n, word)
  return string.format("%d %s%s", n, word, n == 1 and "" or "s")
end

local function show_number(v)
  if v ~= v then return "nan" end
  if v == math.huge then return "inf" end
  if v == -math.huge then return "-inf" end
  if v == math.floor(v) and math.abs(v) < 2 ^ 53 then
    if v == 0 and 1 / v < 0 then return "-0" end
    return string.format("%.0f", v)
  end
  return string.format("%.17g", v)
end

local STRING_SHOWN = 40
local function show_string(first, length)
  local s = data:sub(first + 1, first + math.min(length, STRING_SHOWN))
  s = s:gsub("[%c\"\\\128-\255]", function(c)
    if c == "\n" then return "\\n" end
    if c == "\"" or c == "\\" then return "\\" .. c end
    return string.format("\\x%02x", c:byte())
  end)
  return '"' .. s .. '"' .. (length > STRING_SHOWN and "..." or "")
end

---------------------------------------------------------------------------
-- The block stream
--
-- A reader r walks the value bytes: r.pos is the next byte, r.stream_end the
-- end the length word gives. Each type code has its piece in BLOCK_VALUES;
-- a piece lists one value and returns "nil" for a nil, "nan" for a NaN
-- number, or nothing.

local TYPE_SPAN = 2 ^ F.BLK_TYPE_BITS  -- type byte = code + TYPE_SPAN * parameter
local function type_code(type_byte) return type_byte % TYPE_SPAN end
local function type_parameter(type_byte) return math.floor(type_byte / TYPE_SPAN) end

-- The decoder's own message for a check that fails with `left` bytes unread.
local function stream_error(at, left, line, fmt, ...)
  malformed(at, "%s (the decoder raises \"%s\")", string.format(fmt, ...),
            string.format(F.BLK_MSG_STREAM, left, line))
end

-- Takes n bytes, or fails as the decoder does: nothing consumed.
local function take(r, n, line, what)
  if n > r.stream_end - r.pos then
    stream_error(r.pos, r.stream_end - r.pos, line, "%s: %s needed, %d left", what, plural(n, "byte"),
                 r.stream_end - r.pos)
  end
  local at = r.pos
  r.pos = r.pos + n
  return at
end

-- Number payloads by width, and long string length fields by width.
local NUMBER_WIDTHS = {
  [F.BLK_NUM_ZERO] = {read = function() return 0 end},
  [F.BLK_NUM_BYTE] = {read = u8, line = F.BLK_LINE_NUM_BYTE, what = string.format("a %d-byte number", F.BLK_NUM_BYTE)},
  [F.BLK_NUM_WORD] = {read = u16, line = F.BLK_LINE_NUM_WORD, what = string.format("a %d-byte number", F.BLK_NUM_WORD)},
  [F.BLK_NUM_DWORD] = {read = s32, line = F.BLK_LINE_NUM_DWORD,
                       what = string.format("a %d-byte number", F.BLK_NUM_DWORD)},
  [F.BLK_NUM_REAL] = {read = double, line = F.BLK_LINE_NUM_REAL,
                      what = string.format("an %d-byte number", F.BLK_NUM_REAL)},
}
local NUMBER_WIDTHS_TEXT = string.format("%d, %d, %d, %d or %d", F.BLK_NUM_ZERO, F.BLK_NUM_BYTE, F.BLK_NUM_WORD,
                                         F.BLK_NUM_DWORD, F.BLK_NUM_REAL)

local LENGTH_WIDTHS = {
  [F.BLK_LONG_WIDTH_WORD] = {read = u16, line = F.BLK_LINE_LONG_WORD,
                             what = string.format("a %d-byte string length", F.BLK_LONG_WIDTH_WORD)},
  [F.BLK_LONG_WIDTH_DWORD] = {read = u32, line = F.BLK_LINE_LONG_DWORD,
                              what = string.format("a %d-byte string length", F.BLK_LONG_WIDTH_DWORD)},
}

-- A number's payload after its type byte at type_at: the value and its width.
local function number_payload(r, width, type_at)
  local form = NUMBER_WIDTHS[width]
  if not form then
    stream_error(type_at, r.stream_end - r.pos, F.BLK_LINE_NUM_WIDTH,
                 "number type byte 0x%02x has width code %d (%s expected)", u8(type_at), width, NUMBER_WIDTHS_TEXT)
  end
  if width == F.BLK_NUM_ZERO then return form.read(), width end
  return form.read(take(r, width, form.line, form.what)), width
end

local BLOCK_VALUES = {}
local block_value

BLOCK_VALUES[F.BLK_NIL] = function(_, at, _, parameter, depth, label, _, is_key)
  if is_key then
    emit(at, hex_of(at, 1), depth - 1, "end of table")
  else
    emit(at, hex_of(at, 1), depth, label .. "nil" .. (parameter ~= 0 and string.format(" (parameter %d)", parameter) or ""))
  end
  return "nil"
end

BLOCK_VALUES[F.BLK_BOOLEAN] = function(_, at, _, parameter, depth, label)
  emit(at, hex_of(at, 1), depth, label .. "boolean " .. (parameter ~= 0 and "true" or "false") ..
       ((parameter > 1) and string.format(" (parameter %d)", parameter) or ""))
end

BLOCK_VALUES[F.BLK_NUMBER] = function(r, at, _, parameter, depth, label)
  local v, width = number_payload(r, parameter, at)
  emit(at, hex_of(at, 1 + width), depth, label .. "number " .. show_number(v))
  if v ~= v then return "nan" end
end

BLOCK_VALUES[F.BLK_USERDATA] = function(r, at, _, _, depth, label)
  local field = take(r, F.BLK_ADDRESS_BYTES, F.BLK_LINE_USERDATA, "a light userdata address")
  emit(at, hex_of(at, 1 + F.BLK_ADDRESS_BYTES), depth, string.format("%slight userdata 0x%08x", label, u32(field)))
end

-- The bytes of a string whose length is known, short or long.
local function string_bytes(r, at, length, depth, label)
  if length > r.stream_end - r.pos then
    stream_error(r.pos, r.stream_end - r.pos, F.BLK_LINE_STRING_BYTES,
                 "a string of %d bytes, but only %d are left", length, r.stream_end - r.pos)
  end
  local header = r.pos - at
  r.pos = r.pos + length
  emit(at, hex_of(at, header + length), depth,
       string.format("%sstring (%d) %s", label, length, show_string(at + header, length)))
end

BLOCK_VALUES[F.BLK_SHORT_STRING] = function(r, at, _, parameter, depth, label)
  string_bytes(r, at, parameter, depth, label)
end

BLOCK_VALUES[F.BLK_LONG_STRING] = function(r, at, type_byte, parameter, depth, label)
  local form = LENGTH_WIDTHS[parameter]
  if not form then
    stream_error(at, r.stream_end - r.pos, F.BLK_LINE_LONG_WIDTH,
                 "long string type byte 0x%02x has parameter %d (%d or %d expected)",
                 type_byte, parameter, F.BLK_LONG_WIDTH_WORD, F.BLK_LONG_WIDTH_DWORD)
  end
  string_bytes(r, at, form.read(take(r, parameter, form.line, form.what)), depth, label)
end

-- The count that follows the type byte at `at`: truncated toward zero to a
-- signed 32-bit integer, and no array values below 1; NaN, infinities and
-- counts out of that range are refused. The header line is listed here, as
-- it spans the count's bytes.
local function following_count(r, at, depth, label)
  if r.pos >= r.stream_end then
    stream_error(r.pos, 0, F.BLK_LINE_COUNT, "the table's array count should follow, but the stream ends")
  end
  local count_byte = u8(r.pos)
  if type_code(count_byte) ~= F.BLK_NUMBER then
    stream_error(r.pos, r.stream_end - r.pos - 1, F.BLK_LINE_COUNT,
                 "the table's array count should follow as a number, but its type byte is 0x%02x", count_byte)
  end
  r.pos = r.pos + 1
  local n = number_payload(r, type_parameter(count_byte), r.pos - 1)
  if not (n >= F.BLK_COUNT_LOWEST and n < F.BLK_COUNT_BEYOND) then
    stream_error(at + 1, r.stream_end - r.pos, F.BLK_LINE_COUNT,
                 "the table's array count %s is not a signed 32-bit count", show_number(n))
  end
  -- Adding 0 turns the -0 that truncating a small negative gives into 0.
  local count = (n >= 0 and math.floor(n) or math.ceil(n)) + 0
  emit(at, hex_of(at, r.pos - at), depth,
       string.format("%stable, array count %s (count follows)%s", label, show_number(count),
                     count < 0 and ": below 1, no array values" or ""))
  return count
end

BLOCK_VALUES[F.BLK_TABLE] = function(r, at, _, parameter, depth, label)
  if depth + 1 > F.BLK_DECODE_DEPTH_LIMIT then
    malformed(at, "tables nested deeper than %d levels (the decoder raises \"%s\")", F.BLK_DECODE_DEPTH_LIMIT,
              string.format(F.BLK_MSG_DECODE_DEPTH, F.BLK_DECODE_DEPTH_LIMIT))
  end
  local count
  if parameter == F.BLK_COUNT_FOLLOWS then
    count = following_count(r, at, depth, label)
  else
    count = parameter
    emit(at, hex_of(at, 1), depth, string.format("%stable, array count %d", label, count))
  end
  for i = 1, count do
    block_value(r, depth + 1, string.format("[%d] ", i), true)
  end
  while true do
    local key_at = r.pos
    local key_kind = block_value(r, depth + 1, "key ", true, true)
    if key_kind == "nil" then break end
    block_value(r, depth + 1, "= ", true)
    if key_kind == "nan" then
      malformed(key_at, "a NaN key: the decoder's raw store refuses it")
    end
  end
end

BLOCK_VALUES[F.BLK_TYPE_NONE] = function(r, at, type_byte, _, depth, _, in_table)
  if in_table then
    stream_error(at, r.stream_end - r.pos, F.BLK_LINE_NO_VALUE_IN_TABLE,
                 "type code %d (byte 0x%02x) stands for no value, but a table needs one here",
                 F.BLK_TYPE_NONE, type_byte)
  end
  emit(at, hex_of(at, 1), depth, string.format("type code %d (byte 0x%02x): no value, skipped",
                                              F.BLK_TYPE_NONE, type_byte))
end

-- Lists one value; returns "nil" for a nil and "nan" for a NaN number.
function block_value(r, depth, label, in_table, is_key)
  local at = r.pos
  if r.pos >= r.stream_end then
    stream_error(r.pos, 0, F.BLK_LINE_TABLE_ENDS, "the stream ends where the table's next %s should be",
                 is_key and "key" or "value")
  end
  r.pos = r.pos + 1
  local type_byte = u8(at)
  local piece = BLOCK_VALUES[type_code(type_byte)]
  return piece(r, at, type_byte, type_parameter(type_byte), depth, label, in_table, is_key) or "value"
end

-- The length word of the flat buffer at `base`: where its values end.
local function length_word(base, size)
  local left = size - base
  local holds = base == 0 and "the file holds" or "the file has, from here,"
  if left < F.BLK_LENGTH_WORD_BYTES then
    malformed(base, "%s %d bytes: too few for the %d-byte length word", holds, left, F.BLK_LENGTH_WORD_BYTES)
  end
  local word = u32(base)
  if word > F.BLK_STREAM_MAX then
    stream_error(base, 0, F.BLK_LINE_LENGTH_WORD, "the length word %d is above %d, the longest stream", word,
                 F.BLK_STREAM_MAX)
  end
  if word < F.BLK_LENGTH_WORD_BYTES then
    emit(base, hex_of(base, F.BLK_LENGTH_WORD_BYTES), 0,
         string.format("length word %d: below %d, the decoder reads no values", word, F.BLK_LENGTH_WORD_BYTES))
    return base + F.BLK_LENGTH_WORD_BYTES
  end
  if word > left then
    malformed(base, "the length word says %d bytes, but %s only %d", word, holds, left)
  end
  emit(base, hex_of(base, F.BLK_LENGTH_WORD_BYTES), 0,
       string.format("length word %d (%d value bytes)", word, word - F.BLK_LENGTH_WORD_BYTES))
  return base + word
end

-- How many flat buffers lie back to back in the file, their length words
-- leading from one to the next and the last ending with the file; nil when
-- they do not.
local function whole_buffers(size)
  local at, count = 0, 0
  while at < size do
    if size - at < F.BLK_LENGTH_WORD_BYTES then return nil end
    local word = u32(at)
    if word < F.BLK_LENGTH_WORD_BYTES or word > size - at then return nil end
    at = at + word
    count = count + 1
  end
  return count > 0 and count or nil
end

-- A block stream file is a flat buffer, or several back to back (a capture
-- of what a host sent): each is listed in turn, its values numbered from 1.
local function inspect_block()
  local size = #data
  local buffers = whole_buffers(size)
  if buffers and buffers > 1 then
    io.stdout:write(string.format("block stream, %d bytes: %d flat buffers back to back\n", size, buffers))
  else
    io.stdout:write(string.format("block stream, %d bytes\n", size))
  end
  local base, count, k = 0, 0, 0
  repeat
    k = k + 1
    if k > 1 or (buffers and buffers > 1) then
      io.stdout:write(string.format("flat buffer %d%s, at offset %d\n", k,
                                    buffers and buffers > 1 and (" of " .. buffers) or "", base))
    end
    local r = {stream_end = length_word(base, size), pos = base + F.BLK_LENGTH_WORD_BYTES}
    count = 0
    while r.pos < r.stream_end do
      -- Type code 7 yields no value, so it takes no number.
      if type_code(u8(r.pos)) == F.BLK_TYPE_NONE then
        block_value(r, 0, "", false)
      else
        count = count + 1
        block_value(r, 0, string.format("value %d: ", count), false)
      end
    end
    base = r.stream_end
  until base >= size
  return count
end

---------------------------------------------------------------------------
-- The marshal stream
--
-- The listing's state m numbers the objects as the decoder does: m.next_ref
-- is the next number, m.objects[k] says what took k, m.pending[k] marks a
-- persisted object still being rebuilt. Each tag has its piece in
-- MARSHAL_VALUES, and the tags with a sub-tag have one piece per sub-tag. A
-- piece gets the offset of the tag byte and the position behind it, lists
-- the value, and returns the position behind the value, then "nil", "NaN"
-- or "number" (with the number) for what a key can be refused or checked for.

local TAG_NAMES = {
  [F.MAR_TAG_NIL] = "nil", [F.MAR_TAG_BOOLEAN] = "boolean", [F.MAR_TAG_LIGHTUSERDATA] = "light userdata",
  [F.MAR_TAG_NUMBER] = "number", [F.MAR_TAG_STRING] = "string", [F.MAR_TAG_TABLE] = "table",
  [F.MAR_TAG_FUNCTION] = "function", [F.MAR_TAG_USERDATA] = "userdata", [F.MAR_TAG_THREAD] = "thread",
}

-- A tag, a sub-tag and a 4-byte field: the first line of a table, function
-- or persisted object, and a whole reference.
local OBJECT_HEAD_BYTES = 2 + F.MAR_FIELD_BYTES

-- PUC Lua 5.1's chunk header: the signature and version byte, then (at these
-- offsets from the chunk's start) the byte order flag and the widths of int
-- and size_t; the main function follows the 12-byte header.
local PUC_SIGNATURE = "\27Lua\81"
local PUC_ENDIAN_AT, PUC_INT_WIDTH_AT, PUC_SIZE_WIDTH_AT, PUC_HEADER_BYTES = 6, 7, 8, 12

-- Where a function came from, as Lua's own messages name it: the chunk name
-- of a file or a =name as it is, source text by its first line; nil for a
-- chunk without a name.
local function source_text(source, line)
  local name
  if source:sub(1, 1) == "@" or source:sub(1, 1) == "=" then
    name = source:sub(2)
  else
    name = '[string "' .. (source:match("^[^\n]*"):sub(1, 40)) .. '"]'
  end
  if name == "" then return nil end
  if line == 0 then return "main chunk of " .. name end
  return string.format("function at %s:%d", name, line)
end

-- The upvalue count and the source of a PUC Lua 5.1 chunk's main function,
-- from its header; nil for what the chunk is too short to tell.
local function puc_function(start, size)
  if size < PUC_HEADER_BYTES then return nil end
  local little = u8(start + PUC_ENDIAN_AT) == 1
  local int_width, size_width = u8(start + PUC_INT_WIDTH_AT), u8(start + PUC_SIZE_WIDTH_AT)
  local function unsigned(at, width)
    local v = 0
    for i = 0, width - 1 do
      v = v * 256 + u8(at + (little and width - 1 - i or i))
    end
    return v
  end
  local at = start + PUC_HEADER_BYTES  -- the main function: its source name comes first
  if at + size_width > start + size then return nil end
  local source_length = unsigned(at, size_width)  -- its terminating zero included
  at = at + size_width
  if source_length > start + size - at then return nil end
  local source = source_length > 0 and data:sub(at + 1, at + source_length - 1) or nil
  at = at + source_length
  if at + int_width > start + size then return nil end
  local line = unsigned(at, int_width)
  at = at + 2 * int_width  -- the first and last line
  if at + 1 > start + size then return nil end
  return u8(at), source and source_text(source, line)
end

-- The source of a LuaJIT chunk's function, nil when the chunk is stripped
-- or too short. The header (signature, version, flags as a ULEB128 number)
-- names the chunk unless it is stripped; the prototypes follow, each with
-- its length in front, the function's own last, and each unstripped one
-- holds its first line behind its counts.
local LJ_STRIPPED, LJ_HEADER_BYTES, LJ_PROTO_COUNTS_BYTES = 2, 4, 4
local function lj_function(start, size)
  local stop = start + size
  local function uleb(at)
    local v, shift = 0, 1
    while at < stop do
      local b = u8(at)
      v = v + (b % 128) * shift
      at = at + 1
      if b < 128 then return v, at end
      shift = shift * 128
    end
    return nil
  end
  local flags, at = uleb(start + LJ_HEADER_BYTES)
  if not flags or math.floor(flags / LJ_STRIPPED) % 2 == 1 then return nil end
  local name_length
  name_length, at = uleb(at)
  if not name_length or name_length > stop - at then return nil end
  local name = data:sub(at + 1, at + name_length)
  at = at + name_length
  local last
  while true do
    local length
    length, at = uleb(at)
    if not length or length > stop - at then return nil end
    if length == 0 then break end
    last = at
    at = at + length
  end
  if not last then return nil end
  -- Flags, parameters, frame size and upvalue count in a byte each, then the
  -- counts of constants, numbers, instructions and debug bytes; with debug
  -- bytes, the first line.
  local p, count = last + LJ_PROTO_COUNTS_BYTES, nil
  for _ = 1, 4 do
    count, p = uleb(p)
    if not count then return nil end
  end
  local line = count > 0 and uleb(p)
  if not line then return nil end
  return source_text(name, line)
end

-- What the chunk's first bytes say it is, and the upvalue count when known.
local function chunk_kind(chunk_start, chunk)
  local head = data:sub(chunk_start + 1, chunk_start + math.min(chunk, #PUC_SIGNATURE))
  if head == PUC_SIGNATURE then
    local nups, source = puc_function(chunk_start, chunk)
    return "PUC Lua 5.1 bytecode" .. (nups and ", " .. plural(nups, "upvalue") or "") ..
           (source and ", " .. source or ""), nups
  elseif head:sub(1, 3) == "\27LJ" then
    local source = lj_function(chunk_start, chunk)
    return "LuaJIT bytecode" .. (source and ", " .. source or "")
  elseif head:sub(1, 1) == "\27" then
    return "precompiled chunk of another Lua: does not load"
  end
  return "not precompiled: loads as source text"
end

local function bad(at, fmt, ...)
  malformed(at, "%s (the decoder raises \"%s\")", string.format(fmt, ...), F.MAR_MSG_BAD_CODE)
end

-- Every field is required whole before it is read, within its region.
local function require_bytes(m, pos, region_end, k, what)
  if k > region_end - pos then
    bad(pos, "%s: %s needed, %d left in %s", what, plural(k, "byte"), region_end - pos, m.region)
  end
end

-- Takes the next reference number for what `text` describes, an object of
-- the tag `tag` (nil for a persisted one: its function may rebuild anything).
local function number_object(m, text, tag)
  local k = m.next_ref
  m.next_ref = k + 1
  m.objects[k] = text
  m.types[k] = tag
  return k
end

-- What reference r names at this point of the listing. A number that no
-- object of the string has taken yet, and that no constant the listing
-- counts has, is most likely a constant the listing was not told of.
local function reference_text(m, r)
  if r >= 1 and r <= m.constants then return string.format("constant %d", r) end
  if m.pending[r] then
    return string.format("#%d, the %s being rebuilt: decodes to nil", r, m.objects[r])
  end
  if m.objects[r] then return string.format("#%d, the %s", r, m.objects[r]) end
  if r >= m.next_ref then
    m.unseen = m.unseen + 1
    if m.constants == 0 then
      return string.format("#%d: not in this string: a constant? Without constants it decodes to nil", r)
    end
    return string.format("#%d: not in this string nor among the %s: a constant? It decodes to nil", r,
                         plural(m.constants, "constant"))
  end
  return string.format("#%d: nothing has that number, decodes to nil", r)
end

local marshal_value

-- An upvalue body's keys must name upvalues of the loaded function.
local function check_upvalue_key(at, key, number, nups)
  if key ~= "number" or number ~= math.floor(number) or number < 1 or number > F.MAR_UPVALUE_INDEX_LIMIT
     or (nups and number > nups) then
    bad(at, "the upvalue key names no upvalue of the function%s",
        nups and string.format(" (it has %s)", plural(nups, "upvalue")) or "")
  end
end

-- The pairs of a body [pos, body_end); kind names it in messages.
local function body(m, pos, body_end, depth, kind, nups)
  if m.open_bodies >= F.MAR_DECODE_DEPTH_LIMIT then
    malformed(pos, "bodies nested deeper than %d levels (the decoder raises \"%s\")", F.MAR_DECODE_DEPTH_LIMIT,
              string.format(F.MAR_MSG_DECODE_DEPTH, F.MAR_DECODE_DEPTH_LIMIT))
  end
  m.open_bodies = m.open_bodies + 1
  local outer = m.region
  m.region = "the " .. kind
  while pos < body_end do
    local key_at = pos
    local key, number
    pos, key, number = marshal_value(m, pos, body_end, depth, "key ")
    if pos >= body_end then
      bad(pos, "the %s ends after a key: its value is missing", kind)
    end
    pos = marshal_value(m, pos, body_end, depth, "= ")
    if key == "nil" or key == "NaN" then
      malformed(key_at, "a %s key: the decoder's table store refuses it (\"table index is %s\")", key, key)
    end
    if kind == "upvalue body" then check_upvalue_key(key_at, key, number, nups) end
  end
  m.region = outer
  m.open_bodies = m.open_bodies - 1
  return pos
end

-- Reads a body size at pos and requires the body whole; returns its start
-- and size. The two texts name the size field and the body in messages.
local function sized_body(m, pos, region_end, size_what, body_what)
  require_bytes(m, pos, region_end, F.MAR_FIELD_BYTES, size_what)
  local size = u32(pos)
  require_bytes(m, pos + F.MAR_FIELD_BYTES, region_end, size, body_what)
  return pos + F.MAR_FIELD_BYTES, size
end

-- Sub-tag pieces: (m, at, pos, region_end, depth, label, tag, sub), pos
-- being behind the sub-tag byte.

local function reference(m, at, pos, region_end, depth, label, tag)
  require_bytes(m, pos, region_end, F.MAR_FIELD_BYTES, "a reference number")
  local r = s32(pos)
  emit(at, hex_of(at, OBJECT_HEAD_BYTES), depth,
       string.format("%s%s reference %s", label, TAG_NAMES[tag], reference_text(m, r)))
  -- Tags are types: a reference to an object of the string of another type
  -- than its own means the numbers are off, as when constants are missing.
  local found = not m.pending[r] and m.types[r]
  if found and found ~= tag then
    malformed(at, "a %s reference lands on #%d, the %s: constants missing? (the decoder raises \"%s\")",
              TAG_NAMES[tag], r, m.objects[r], string.format(F.MAR_MSG_CONSTANTS, r, TAG_NAMES[found], TAG_NAMES[tag]))
  end
  local known = (r >= 1 and r <= m.constants) or (m.objects[r] and not m.pending[r])
  return pos + F.MAR_FIELD_BYTES, (not known) and "nil" or nil
end

local function inline_table(m, at, pos, region_end, depth, label)
  local body_start, size = sized_body(m, pos, region_end, "a body size", "the table body")
  local k = number_object(m, string.format("table at offset %d", at), F.MAR_TAG_TABLE)
  emit(at, hex_of(at, OBJECT_HEAD_BYTES), depth, string.format("%stable #%d, body %d bytes", label, k, size))
  body(m, body_start, body_start + size, depth + 1, "table body")
  return body_start + size
end

-- A persisted table or userdata: its number now, its object once the
-- function in its wrapper body has returned.
local function persisted(m, at, pos, region_end, depth, label, tag)
  local name = TAG_NAMES[tag]
  local body_start, size = sized_body(m, pos, region_end, "a body size", "the wrapper body")
  local k = number_object(m, string.format("persisted %s at offset %d", name, at))
  m.pending[k] = true
  emit(at, hex_of(at, OBJECT_HEAD_BYTES), depth,
       string.format("%s%s #%d persisted, wrapper body %d bytes", label, name, k, size))
  body(m, body_start, body_start + size, depth + 1, "wrapper body")
  m.pending[k] = nil
  emit(body_start + size, "", depth, string.format("end of wrapper body: #%d is what its function returns", k))
  return body_start + size
end

local function inline_function(m, at, pos, region_end, depth, label, _, sub)
  require_bytes(m, pos, region_end, F.MAR_FIELD_BYTES, "a chunk size")
  local chunk = u32(pos)
  require_bytes(m, pos + F.MAR_FIELD_BYTES, region_end, chunk, "the chunk")
  local k = number_object(m, string.format("function at offset %d", at), F.MAR_TAG_FUNCTION)
  emit(at, hex_of(at, OBJECT_HEAD_BYTES), depth, string.format("%sfunction #%d%s, chunk %d bytes", label, k,
       sub ~= F.MAR_INLINE and string.format(" (sub-tag %d, read as inline)", sub) or "", chunk))
  local chunk_start = pos + F.MAR_FIELD_BYTES
  local kind, nups = chunk_kind(chunk_start, chunk)
  emit(chunk_start, chunk > 0 and hex_of(chunk_start, chunk) or "", depth + 1, "chunk: " .. kind)
  local size_at = chunk_start + chunk
  local body_start, size = sized_body(m, size_at, region_end, "an upvalue body size", "the upvalue body")
  emit(size_at, hex_of(size_at, F.MAR_FIELD_BYTES), depth + 1, string.format("upvalues, body %d bytes", size))
  body(m, body_start, body_start + size, depth + 2, "upvalue body", nups)
  return body_start + size
end

local function bad_table_sub_tag(_, at, _, _, _, _, _, sub)
  malformed(at + 1, "table sub-tag %d (%d, %d or %d expected; the decoder raises \"%s\")", sub,
            F.MAR_REFERENCE, F.MAR_INLINE, F.MAR_PERSISTED, F.MAR_MSG_BAD_DATA)
end

local function other_userdata(_, at, pos, _, depth, label, _, sub)
  emit(at, hex_of(at, 2), depth,
       string.format("%suserdata with sub-tag %d: decodes to nil, nothing more is read", label, sub))
  return pos, "nil"
end

-- Per tag: its sub-tags' pieces, and the piece for every other sub-tag.
local SUB_TAGS = {
  [F.MAR_TAG_TABLE] = {[F.MAR_REFERENCE] = reference, [F.MAR_INLINE] = inline_table,
                       [F.MAR_PERSISTED] = persisted, other = bad_table_sub_tag},
  -- Any sub-tag but a reference reads as an inline function, as the decoder
  -- reads it: functions are never persisted.
  [F.MAR_TAG_FUNCTION] = {[F.MAR_REFERENCE] = reference, other = inline_function},
  [F.MAR_TAG_USERDATA] = {[F.MAR_REFERENCE] = reference, [F.MAR_PERSISTED] = persisted, other = other_userdata},
}

local function object(m, at, pos, region_end, depth, label, tag)
  require_bytes(m, pos, region_end, 1, "a sub-tag byte")
  local sub = u8(pos)
  local pieces = SUB_TAGS[tag]
  local piece = pieces[sub] or pieces.other
  return piece(m, at, pos + 1, region_end, depth, label, tag, sub)
end

-- Tag pieces: (m, at, pos, region_end, depth, label, tag), pos being behind
-- the tag byte.
local MARSHAL_VALUES = {}

MARSHAL_VALUES[F.MAR_TAG_NIL] = function(_, at, pos, _, depth, label)
  emit(at, hex_of(at, 1), depth, label .. "nil")
  return pos, "nil"
end

MARSHAL_VALUES[F.MAR_TAG_BOOLEAN] = function(m, at, pos, region_end, depth, label)
  require_bytes(m, pos, region_end, F.MAR_BOOLEAN_BYTES, "a boolean")
  local b = u8(pos)
  emit(at, hex_of(at, 1 + F.MAR_BOOLEAN_BYTES), depth, label .. "boolean " .. (b ~= 0 and "true" or "false") ..
       ((b > 1) and string.format(" (byte 0x%02x)", b) or ""))
  return pos + F.MAR_BOOLEAN_BYTES
end

MARSHAL_VALUES[F.MAR_TAG_NUMBER] = function(m, at, pos, region_end, depth, label)
  require_bytes(m, pos, region_end, F.MAR_NUMBER_BYTES, "a number")
  local v = double(pos)
  emit(at, hex_of(at, 1 + F.MAR_NUMBER_BYTES), depth, label .. "number " .. show_number(v))
  if v ~= v then return pos + F.MAR_NUMBER_BYTES, "NaN" end
  return pos + F.MAR_NUMBER_BYTES, "number", v
end

MARSHAL_VALUES[F.MAR_TAG_STRING] = function(m, at, pos, region_end, depth, label)
  require_bytes(m, pos, region_end, F.MAR_FIELD_BYTES, "a string length")
  local length = u32(pos)
  local first = pos + F.MAR_FIELD_BYTES
  require_bytes(m, first, region_end, length, "the string's bytes")
  emit(at, hex_of(at, 1 + F.MAR_FIELD_BYTES + length), depth,
       string.format("%sstring (%d) %s", label, length, show_string(first, length)))
  return first + length
end

MARSHAL_VALUES[F.MAR_TAG_TABLE] = object
MARSHAL_VALUES[F.MAR_TAG_FUNCTION] = object
MARSHAL_VALUES[F.MAR_TAG_USERDATA] = object

MARSHAL_VALUES[F.MAR_TAG_THREAD] = function(_, at, pos, _, depth, label)
  emit(at, hex_of(at, 1), depth, label .. "thread: decodes to nil")
  return pos, "nil"
end

-- Lists the value at pos; light userdata and tags past the last have no
-- piece, and the decoder refuses them.
function marshal_value(m, pos, region_end, depth, label)
  require_bytes(m, pos, region_end, 1, "a tag byte")
  local tag = u8(pos)
  local piece = MARSHAL_VALUES[tag]
  if not piece then bad(pos, "tag %d is not a value the stream carries", tag) end
  return piece(m, pos, pos + 1, region_end, depth, label, tag)
end

local function inspect_marshal(constants)
  local size = #data
  io.stdout:write(string.format("marshal stream, %d bytes, %d constants\n", size, constants))
  if size == 0 then malformed(0, "an empty string (the decoder raises \"%s\")", F.MAR_MSG_BAD_HEADER) end
  if u8(0) ~= F.MAR_HEADER_MAGIC then
    malformed(0, "the first byte is 0x%02x, not 0x%02x (the decoder raises \"%s\")", u8(0), F.MAR_HEADER_MAGIC,
              F.MAR_MSG_BAD_MAGIC)
  end
  emit(0, hex_of(0, 1), 0, "magic")

  local m = {constants = constants, next_ref = constants + 1, objects = {}, types = {}, pending = {},
             region = "the stream", open_bodies = 0, unseen = 0}
  local finish = marshal_value(m, 1, size, 0, "")
  if finish < size then
    io.stdout:write(string.format("note: %d bytes after the value (the decoder ignores them)\n", size - finish))
  end
  if m.next_ref - 1 > constants then
    io.stdout:write(string.format("objects numbered %d to %d\n", constants + 1, m.next_ref - 1))
  end
  if m.unseen > 0 and constants == 0 then
    io.stdout:write(string.format("note: %s to numbers not in this string: if it was made with constants, " ..
                                  "list it with --constants N (its own objects are numbered after them)\n",
                                  plural(m.unseen, "reference")))
  end
end

---------------------------------------------------------------------------
-- Command line

-- Every option: its names, its argument, what it does, and how it is taken.
local OPTIONS = {
  {names = {"--block"}, help = "list FILE as a block stream (a flat buffer's bytes, length word first)",
   take = function(o) o.kinds = o.kinds + 1; o.kind = "block" end},
  {names = {"--marshal"}, help = "list FILE as a marshal string",
   take = function(o) o.kinds = o.kinds + 1; o.kind = "marshal" end},
  {names = {"--constants", "-c"}, argument = "N",
   help = "the marshal string was made with N constants: references 1 to N name them",
   take = function(o, value)
     o.constants = tonumber(value or "")
     -- Reference numbers are 32-bit: so is the count of constants (and
     -- inf, NaN and 1e300 are no count).
     if not o.constants or not (o.constants >= 0 and o.constants <= F.MAR_FIELD_MAX) or
        o.constants ~= math.floor(o.constants) then
       fail_usage(string.format("--constants needs a whole number from 0 to %d", F.MAR_FIELD_MAX))
     end
   end},
  {names = {"--help", "-h"}, help = "print this help and exit",
   take = function(o) o.help = true end},
  {names = {"--version"}, help = "print the version of Tolvane this inspector was built with and exit",
   take = function(o) o.version = true end},
}

local function help_text()
  local lines = {USAGE, "Lists a Tolvane block stream or marshal string byte by byte.", ""}
  for _, option in ipairs(OPTIONS) do
    local names = {}
    for i, name in ipairs(option.names) do
      names[i] = name .. (option.argument and " " .. option.argument or "")
    end
    lines[#lines + 1] = string.format("  %-22s %s", table.concat(names, ", "), option.help)
  end
  lines[#lines + 1] = string.format("  %-22s %s", "FILE", "the file to list; - reads standard input")
  lines[#lines + 1] = "Without --block or --marshal the kind is told by the file's first bytes."
  lines[#lines + 1] = "Several flat buffers back to back in FILE are listed one after the other."
  lines[#lines + 1] = "Exit status: 0 well-formed, 1 malformed or not readable, 2 usage error."
  return table.concat(lines, "\n") .. "\n"
end

local BY_NAME = {}
for _, option in ipairs(OPTIONS) do
  for _, name in ipairs(option.names) do BY_NAME[name] = option end
end

local function parse(args)
  local o = {kinds = 0}
  local i = 1
  while i <= #args do
    local a = args[i]
    local option = BY_NAME[a]
    if option then
      local value
      if option.argument then
        i = i + 1
        value = args[i]
      end
      option.take(o, value)
      if o.kinds > 1 then fail_usage("give one of --block and --marshal") end
    elseif a:sub(1, 1) == "-" and a ~= "-" then
      fail_usage("unknown option " .. a)
    else
      if o.path then fail_usage("give one file") end
      o.path = a
    end
    i = i + 1
  end
  return o
end

local function main(args)
  local o = parse(args)
  if o.help then
    io.stdout:write(help_text())
    os.exit(0)
  end
  if o.version then
    io.stdout:write("tolvane-inspect " .. F.TOLVANE_VERSION .. "\n")
    os.exit(0)
  end
  if not o.path then fail_usage("no file given") end
  if o.constants and o.kind == "block" then fail_usage("--constants belongs to the marshal stream") end

  local f, err
  if o.path == "-" then f = io.stdin else f, err = io.open(o.path, "rb") end
  if not f then
    -- A file that cannot be read fails the run; the command line was fine.
    io.stderr:write("tolvane-inspect: " .. tostring(err) .. "\n")
    os.exit(1)
  end
  data = f:read("*a") or ""
  if f ~= io.stdin then f:close() end

  local kind = o.kind
  if not kind then
    local words = whole_buffers(#data) ~= nil
    kind = (u8(0) == F.MAR_HEADER_MAGIC and not words) and "marshal" or "block"
  end
  if o.constants and kind == "block" then
    fail_usage(string.format("--constants belongs to the marshal stream, and %s is a block stream", o.path))
  end

  local ok, failure = pcall(function()
    if kind == "block" then inspect_block() else inspect_marshal(o.constants or 0) end
  end)
  io.stdout:flush()
  if not ok then
    if getmetatable(failure) ~= Malformed then error(failure, 0) end
    io.stderr:write(string.format("tolvane-inspect: %s: malformed %s stream at offset %d: %s\n",
                                  o.path, kind, failure.offset, failure.text))
    os.exit(1)
  end
  os.exit(0)
end

main(arg or {...})
