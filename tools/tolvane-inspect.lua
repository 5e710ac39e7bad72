#!/usr/bin/env lua5.1
-- tolvane-inspect: an annotated listing of a Tolvane block stream (a flat
-- buffer's bytes, length word first) or of a marshal string. Pure Lua 5.1,
-- runs under LuaJIT too, and needs no module: it only reads bytes, so it is
-- safe on untrusted files (it never loads the code a marshal string carries).
--
--   tolvane-inspect [--block | --marshal] [--constants N] FILE
--
-- FILE "-" reads standard input. Without --block or --marshal the kind is
-- told by the first byte: 0x8E is a marshal string, unless the first four
-- bytes, read as a length word, equal the file's size. Exit status: 0 for a
-- well-formed stream, 1 when it is malformed, 2 for a usage error.

local USAGE = "usage: tolvane-inspect [--block | --marshal] [--constants N] FILE"

-- The block decoder refuses tables nested deeper than this (the encoder
-- writes at most 33 levels).
local BLK_DEPTH_BOUND = 64
-- The marshal decoder refuses bodies (of tables, wrapper tables and upvalue
-- tables) nested deeper than this.
local MAR_DEPTH_BOUND = 256
-- Upvalue keys above this cannot name an upvalue in any Lua 5.1 or LuaJIT.
local MAR_UPVALUE_INDEX_LIMIT = 255

local BYTES_SHOWN = 10  -- bytes per line in the byte column: a whole double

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

local BlockStream = {}

local function inspect_block()
  local size = #data
  io.stdout:write(string.format("block stream, %d bytes\n", size))
  if size < 4 then
    malformed(0, "the file holds %d bytes: too few for the 4-byte length word", size)
  end
  local word = s32(0)
  local stream_end
  if word < 4 then
    emit(0, hex_of(0, 4), 0, string.format("length word %d: below 4, the decoder reads no values", word))
    stream_end = 4
  else
    if word > size then
      malformed(0, "the length word says %d bytes, but the file holds only %d", word, size)
    end
    emit(0, hex_of(0, 4), 0, string.format("length word %d (%d value bytes)", word, word - 4))
    stream_end = word
  end

  local pos = 4

  -- The decoder's own message for a check that fails with `left` bytes unread.
  local function stream_error(at, left, line, fmt, ...)
    malformed(at, "%s (the decoder raises \"Invalid serialize stream %d (line:%d)\")",
              string.format(fmt, ...), left, line)
  end

  -- Takes n bytes, or fails as the decoder does: nothing consumed.
  local function take(n, line, what)
    if n > stream_end - pos then
      stream_error(pos, stream_end - pos, line, "%s: %s needed, %d left", what, plural(n, "byte"), stream_end - pos)
    end
    local at = pos
    pos = pos + n
    return at
  end

  local function number_payload(width, type_at)
    if width == 0 then return 0, 0 end
    if width == 1 then return data:byte(take(1, 447, "a 1-byte number") + 1), 1 end
    if width == 2 then return u16(take(2, 454, "a 2-byte number")), 2 end
    if width == 4 then return s32(take(4, 461, "a 4-byte number")), 4 end
    if width == 8 then return double(take(8, 468, "an 8-byte number")), 8 end
    stream_error(type_at, stream_end - pos, 472, "number type byte 0x%02x has width code %d (0, 1, 2, 4 or 8 expected)",
                 data:byte(type_at + 1), width)
  end

  local value

  local function table_value(at, parameter, depth, label)
    if depth + 1 > BLK_DEPTH_BOUND then
      malformed(at, "tables nested deeper than %d levels (the decoder raises \"serialize stream nested too deep (limit is %d levels)\")",
                BLK_DEPTH_BOUND, BLK_DEPTH_BOUND)
    end
    local count
    if parameter == BlockStream.COUNT_FOLLOWS then
      if pos >= stream_end then
        stream_error(pos, 0, 506, "the table's array count should follow, but the stream ends")
      end
      local count_byte = data:byte(pos + 1)
      if count_byte % 8 ~= 2 then
        stream_error(pos, stream_end - pos - 1, 506,
                     "the table's array count should follow as a number, but its type byte is 0x%02x", count_byte)
      end
      pos = pos + 1
      local n = number_payload(math.floor(count_byte / 8), pos - 1)
      -- A whole count is truncated toward zero; the decoder refuses the rest.
      if not (n >= 0 and n < 2147483648) then
        stream_error(at + 1, stream_end - pos, 506, "the table's array count %s is not a count", show_number(n))
      end
      count = math.floor(n)
      emit(at, hex_of(at, pos - at), depth,
           string.format("%stable, array count %s (count follows)", label, show_number(count)))
    else
      count = parameter
      emit(at, hex_of(at, 1), depth, string.format("%stable, array count %d", label, count))
    end
    for i = 1, count do
      value(depth + 1, string.format("[%d] ", i), true)
    end
    while true do
      local key_at = pos
      local key_kind = value(depth + 1, "key ", true, true)
      if key_kind == "nil" then break end
      value(depth + 1, "= ", true)
      if key_kind == "nan" then
        malformed(key_at, "a NaN key: the decoder's raw store refuses it")
      end
    end
  end

  -- Lists one value; returns "nil" for a nil and "nan" for a NaN number.
  function value(depth, label, in_table, is_key)
    local at = pos
    if pos >= stream_end then
      stream_error(pos, 0, 577, "the stream ends where the table's next %s should be",
                   is_key and "key" or "value")
    end
    pos = pos + 1
    local type_byte = data:byte(at + 1)
    local code, parameter = type_byte % 8, math.floor(type_byte / 8)
    if code == 0 then
      if is_key then
        emit(at, hex_of(at, 1), depth - 1, "end of table")
      else
        emit(at, hex_of(at, 1), depth, label .. "nil" .. (parameter ~= 0 and string.format(" (parameter %d)", parameter) or ""))
      end
      return "nil"
    elseif code == 1 then
      emit(at, hex_of(at, 1), depth, label .. "boolean " .. (parameter ~= 0 and "true" or "false") ..
           ((parameter > 1) and string.format(" (parameter %d)", parameter) or ""))
    elseif code == 2 then
      local v, width = number_payload(parameter, at)
      emit(at, hex_of(at, 1 + width), depth, label .. "number " .. show_number(v))
      if v ~= v then return "nan" end
    elseif code == 3 then
      local field = take(4, 482, "a light userdata address")
      emit(at, hex_of(at, 5), depth, string.format("%slight userdata 0x%08x", label, u32(field)))
    elseif code == 4 or code == 5 then
      local length = parameter
      if code == 5 then
        if parameter == 2 then
          length = u16(take(2, 550, "a 2-byte string length"))
        elseif parameter == 4 then
          length = u32(take(4, 559, "a 4-byte string length"))
        else
          stream_error(at, stream_end - pos, 555, "long string type byte 0x%02x has parameter %d (2 or 4 expected)",
                       type_byte, parameter)
        end
      end
      if length > stream_end - pos then
        stream_error(pos, stream_end - pos, BlockStream.SHORT_STRING_LINE,
                     "a string of %d bytes, but only %d are left", length, stream_end - pos)
      end
      local header = pos - at
      pos = pos + length
      emit(at, hex_of(at, header + length), depth,
           string.format("%sstring (%d) %s", label, length, show_string(at + header, length)))
    elseif code == 6 then
      table_value(at, parameter, depth, label)
    else
      if in_table then
        stream_error(at, stream_end - pos, BlockStream.CODE_7_LINE,
                     "type code 7 (byte 0x%02x) stands for no value, but a table needs one here", type_byte)
      end
      emit(at, hex_of(at, 1), depth, string.format("type code 7 (byte 0x%02x): no value, skipped", type_byte))
    end
    return "value"
  end

  local count = 0
  while pos < stream_end do
    -- Type code 7 yields no value, so it takes no number.
    if data:byte(pos + 1) % 8 == 7 then
      value(0, "", false)
    else
      count = count + 1
      value(0, string.format("value %d: ", count), false)
    end
  end
  if size > stream_end then
    io.stdout:write(string.format("note: %d bytes after the stream's end (not part of it)\n", size - stream_end))
  end
  return count
end

-- The decoder's line codes for a string shorter than its length and for type
-- code 7 inside a table.
BlockStream.COUNT_FOLLOWS = 31
BlockStream.SHORT_STRING_LINE = 565
BlockStream.CODE_7_LINE = 583

---------------------------------------------------------------------------
-- The marshal stream

local TAG_NAMES = {[0] = "nil", "boolean", "light userdata", "number", "string",
                   "table", "function", "userdata", "thread"}

-- The upvalue count of a PUC Lua 5.1 chunk's main function, from its header
-- (which gives the byte order and the widths of int and size_t); nil when
-- the chunk is too short to tell.
local function puc_upvalue_count(start, size)
  if size < 12 then return nil end
  local little = data:byte(start + 7) == 1
  local int_width, size_width = data:byte(start + 8), data:byte(start + 9)
  local function unsigned(at, width)
    local v = 0
    for i = 0, width - 1 do
      local b = data:byte(at + 1 + (little and width - 1 - i or i))
      v = v * 256 + b
    end
    return v
  end
  local at = start + 12  -- the main function: its source name comes first
  if at + size_width > start + size then return nil end
  at = at + size_width + unsigned(at, size_width)
  at = at + 2 * int_width  -- the first and last line
  if at + 1 > start + size then return nil end
  return data:byte(at + 1)
end

local function inspect_marshal(constants)
  local size = #data
  io.stdout:write(string.format("marshal stream, %d bytes, %d constants\n", size, constants))
  if size == 0 then malformed(0, "an empty string (the decoder raises \"bad header\")") end
  if data:byte(1) ~= 0x8E then
    malformed(0, "the first byte is 0x%02x, not 0x8e (the decoder raises \"bad magic\")", data:byte(1))
  end
  emit(0, "8e", 0, "magic")

  local next_ref = constants + 1
  local objects = {}  -- reference number -> what took it
  local pending = {}  -- numbers of persisted objects not yet rebuilt

  local function bad(at, fmt, ...)
    malformed(at, "%s (the decoder raises \"bad code\")", string.format(fmt, ...))
  end

  -- Every field is required whole before it is read, within its region.
  local region = "the stream"  -- what the current region is, for messages
  local function require_bytes(pos, region_end, k, what)
    if k > region_end - pos then
      bad(pos, "%s: %s needed, %d left in %s", what, plural(k, "byte"), region_end - pos, region)
    end
  end

  local function reference_text(r)
    if r >= 1 and r <= constants then return string.format("constant %d", r) end
    if pending[r] then
      return string.format("#%d, the %s being rebuilt: decodes to nil", r, objects[r])
    end
    if objects[r] then return string.format("#%d, the %s", r, objects[r]) end
    return string.format("#%d: nothing has that number, decodes to nil", r)
  end

  local value

  local open_bodies = 0
  -- An upvalue body's keys must name upvalues of the loaded function.
  local function check_upvalue_key(at, key, number, nups)
    if key ~= "number" or number ~= math.floor(number) or number < 1 or number > MAR_UPVALUE_INDEX_LIMIT
       or (nups and number > nups) then
      bad(at, "the upvalue key names no upvalue of the function%s",
          nups and string.format(" (it has %s)", plural(nups, "upvalue")) or "")
    end
  end

  local function body(pos, body_end, depth, kind, nups)
    if open_bodies >= MAR_DEPTH_BOUND then
      malformed(pos, "bodies nested deeper than %d levels (the decoder raises " ..
                "\"marshal string nested too deep (limit is %d levels)\")", MAR_DEPTH_BOUND, MAR_DEPTH_BOUND)
    end
    open_bodies = open_bodies + 1
    local outer = region
    region = "the " .. kind
    while pos < body_end do
      local key_at = pos
      local key, number
      pos, key, number = value(pos, body_end, depth, "key ")
      if pos >= body_end then
        bad(pos, "the %s ends after a key: its value is missing", kind)
      end
      pos = value(pos, body_end, depth, "= ")
      if key == "nil" or key == "NaN" then
        malformed(key_at, "a %s key: the decoder's table store refuses it (\"table index is %s\")", key, key)
      end
      if kind == "upvalue body" then check_upvalue_key(key_at, key, number, nups) end
    end
    region = outer
    open_bodies = open_bodies - 1
    return pos
  end

  function value(pos, region_end, depth, label)
    local at = pos
    require_bytes(pos, region_end, 1, "a tag byte")
    local tag = data:byte(pos + 1)
    pos = pos + 1
    if tag == 0 then
      emit(at, hex_of(at, 1), depth, label .. "nil")
      return pos, "nil"
    elseif tag == 1 then
      require_bytes(pos, region_end, 1, "a boolean")
      local b = data:byte(pos + 1)
      emit(at, hex_of(at, 2), depth, label .. "boolean " .. (b ~= 0 and "true" or "false") ..
           ((b > 1) and string.format(" (byte 0x%02x)", b) or ""))
      pos = pos + 1
    elseif tag == 3 then
      require_bytes(pos, region_end, 8, "a number")
      local v = double(pos)
      emit(at, hex_of(at, 9), depth, label .. "number " .. show_number(v))
      if v ~= v then return pos + 8, "NaN" end
      return pos + 8, "number", v
    elseif tag == 4 then
      require_bytes(pos, region_end, 4, "a string length")
      local length = u32(pos)
      require_bytes(pos + 4, region_end, length, "the string's bytes")
      emit(at, hex_of(at, 5 + length), depth,
           string.format("%sstring (%d) %s", label, length, show_string(pos + 4, length)))
      pos = pos + 4 + length
    elseif tag == 8 then
      emit(at, hex_of(at, 1), depth, label .. "thread: decodes to nil")
      return pos, "nil"
    elseif tag >= 5 and tag <= 7 then
      local name = TAG_NAMES[tag]
      require_bytes(pos, region_end, 1, "a sub-tag byte")
      local sub = data:byte(pos + 1)
      pos = pos + 1
      if sub == 1 then
        require_bytes(pos, region_end, 4, "a reference number")
        local r = s32(pos)
        emit(at, hex_of(at, 6), depth, string.format("%s%s reference %s", label, name, reference_text(r)))
        local known = (r >= 1 and r <= constants) or (objects[r] and not pending[r])
        return pos + 4, (not known) and "nil" or nil
      end
      if tag == 5 and sub ~= 2 and sub ~= 3 then
        malformed(at + 1, "table sub-tag %d (1, 2 or 3 expected; the decoder raises \"bad encoded data\")", sub)
      end
      if tag == 7 and sub ~= 3 then
        emit(at, hex_of(at, 2), depth,
             string.format("%suserdata with sub-tag %d: decodes to nil, nothing more is read", label, sub))
        return pos, "nil"
      end
      if sub == 3 then
        -- A persisted table or userdata: its number now, its object later.
        require_bytes(pos, region_end, 4, "a body size")
        local size_b = u32(pos)
        require_bytes(pos + 4, region_end, size_b, "the wrapper body")
        local k = next_ref
        next_ref = next_ref + 1
        objects[k] = string.format("persisted %s at offset %d", name, at)
        pending[k] = true
        emit(at, hex_of(at, 6), depth,
             string.format("%s%s #%d persisted, wrapper body %d bytes", label, name, k, size_b))
        local body_start = pos + 4
        body(body_start, body_start + size_b, depth + 1, "wrapper body")
        pending[k] = nil
        emit(body_start + size_b, "", depth, string.format("end of wrapper body: #%d is what its function returns", k))
        return body_start + size_b
      end
      if tag == 5 then
        require_bytes(pos, region_end, 4, "a body size")
        local size_b = u32(pos)
        require_bytes(pos + 4, region_end, size_b, "the table body")
        local k = next_ref
        next_ref = next_ref + 1
        objects[k] = string.format("table at offset %d", at)
        emit(at, hex_of(at, 6), depth, string.format("%stable #%d, body %d bytes", label, k, size_b))
        local body_start = pos + 4
        body(body_start, body_start + size_b, depth + 1, "table body")
        return body_start + size_b
      end
      -- A function: any sub-tag other than a reference is read as inline.
      require_bytes(pos, region_end, 4, "a chunk size")
      local chunk = u32(pos)
      require_bytes(pos + 4, region_end, chunk, "the chunk")
      local k = next_ref
      next_ref = next_ref + 1
      objects[k] = string.format("function at offset %d", at)
      emit(at, hex_of(at, 6), depth, string.format("%sfunction #%d%s, chunk %d bytes", label, k,
           sub ~= 2 and string.format(" (sub-tag %d, read as inline)", sub) or "", chunk))
      local chunk_start = pos + 4
      local kind, nups
      local head = data:sub(chunk_start + 1, chunk_start + math.min(chunk, 5))
      if head == "\27Lua\81" then
        nups = puc_upvalue_count(chunk_start, chunk)
        kind = "PUC Lua 5.1 bytecode" .. (nups and ", " .. plural(nups, "upvalue") or "")
      elseif head:sub(1, 3) == "\27LJ" then
        kind = "LuaJIT bytecode"
      elseif head:sub(1, 1) == "\27" then
        kind = "precompiled chunk of another Lua: does not load"
      else
        kind = "not precompiled: loads as source text"
      end
      emit(chunk_start, chunk > 0 and hex_of(chunk_start, chunk) or "", depth + 1, "chunk: " .. kind)
      pos = chunk_start + chunk
      require_bytes(pos, region_end, 4, "an upvalue body size")
      local size_u = u32(pos)
      require_bytes(pos + 4, region_end, size_u, "the upvalue body")
      emit(pos, hex_of(pos, 4), depth + 1, string.format("upvalues, body %d bytes", size_u))
      body(pos + 4, pos + 4 + size_u, depth + 2, "upvalue body", nups)
      return pos + 4 + size_u
    else
      bad(at, "tag %d is not a value the stream carries", tag)
    end
    return pos
  end

  local finish = value(1, size, 0, "")
  if finish < size then
    io.stdout:write(string.format("note: %d bytes after the value (the decoder ignores them)\n", size - finish))
  end
  if next_ref - 1 > constants then
    io.stdout:write(string.format("objects numbered %d to %d\n", constants + 1, next_ref - 1))
  end
end

---------------------------------------------------------------------------
-- Command line

local function usage_error(text)
  io.stderr:write("tolvane-inspect: " .. text .. "\n" .. USAGE .. "\n")
  os.exit(2)
end

local function main(args)
  local kind, constants, path
  local i = 1
  while i <= #args do
    local a = args[i]
    if a == "--block" or a == "--marshal" then
      if kind then usage_error("give one of --block and --marshal") end
      kind = a:sub(3)
    elseif a == "--constants" or a == "-c" then
      i = i + 1
      constants = tonumber(args[i] or "")
      if not constants or constants < 0 or constants ~= math.floor(constants) then
        usage_error("--constants needs a whole number, 0 or more")
      end
    elseif a == "--help" or a == "-h" then
      io.stdout:write(USAGE, "\n")
      os.exit(0)
    elseif a:sub(1, 1) == "-" and a ~= "-" then
      usage_error("unknown option " .. a)
    else
      if path then usage_error("give one file") end
      path = a
    end
    i = i + 1
  end
  if not path then usage_error("no file given") end
  if constants and kind == "block" then usage_error("--constants belongs to the marshal stream") end

  local f, err
  if path == "-" then f = io.stdin else f, err = io.open(path, "rb") end
  if not f then
    io.stderr:write("tolvane-inspect: " .. tostring(err) .. "\n")
    os.exit(2)
  end
  data = f:read("*a") or ""
  if f ~= io.stdin then f:close() end

  if not kind then
    if data:byte(1) == 0x8E and not (#data >= 4 and s32(0) == #data) then
      kind = "marshal"
    else
      kind = "block"
    end
  end

  local ok, failure = pcall(function()
    if kind == "block" then inspect_block() else inspect_marshal(constants or 0) end
  end)
  io.stdout:flush()
  if not ok then
    if getmetatable(failure) ~= Malformed then error(failure, 0) end
    io.stderr:write(string.format("tolvane-inspect: %s: malformed %s stream at offset %d: %s\n",
                                  path, kind, failure.offset, failure.text))
    os.exit(1)
  end
  os.exit(0)
end

main(arg or {...})
