-- The inspector, as the build makes it (tools/tolvane-inspect beside the
-- table of wire facts, in the build folder), on streams written by the
-- module and on malformed bytes: the listing, the reference numbers and the
-- error offsets.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"

local TOOLS = assert(os.getenv("TOLVANE_INSPECTOR_DIR"),
                     "TOLVANE_INSPECTOR_DIR: the build's tools folder (ctest sets it)")
local TOOL = TOOLS .. "/tolvane-inspect"

-- The decoders' own limits and line codes, from the table made of their
-- headers, so that the inspector is checked against what the module does.
local F = dofile(TOOLS .. "/tolvane_format.lua")
local BLK_DEPTH = F.BLK_DECODE_DEPTH_LIMIT
local BLK_LINE_SHORT = F.BLK_LINE_STRING_BYTES
local BLK_LINE_7 = F.BLK_LINE_NO_VALUE_IN_TABLE
local BLK_LINE_COUNT = F.BLK_LINE_COUNT
local MAR_DEPTH = F.MAR_DECODE_DEPTH_LIMIT

local u32 = S.u32

-- Runs the tool on bytes; returns its exit status, standard output and error.
local function inspect(bytes, options)
  local input, out, err, rc = os.tmpname(), os.tmpname(), os.tmpname(), os.tmpname()
  S.write_file(input, bytes)
  os.execute(string.format("%s %s %s %s >%s 2>%s; echo $? >%s",
                           H.interpreter, TOOL, options or "", input, out, err, rc))
  local status = tonumber(assert(S.read_file(rc)))
  local stdout, stderr = assert(S.read_file(out)), assert(S.read_file(err))
  for _, f in ipairs({input, out, err, rc}) do os.remove(f) end
  return status, stdout, stderr
end

-- The flat buffer's bytes of pack(<args>): the length word and the value
-- bytes that dump prints, from a subprocess.
local function flat_of(args)
  local out = H.stdout_of("local c = Tolvane.pack(" .. args .. ") Tolvane.dump(c) Tolvane.unpack(c)")
  local m, hex = out:match("^Len = (%d+)\n(.-)\n$")
  local bytes = {u32(tonumber(m) + 4)}
  for h in hex:gmatch("%x%x") do bytes[#bytes + 1] = string.char(tonumber(h, 16)) end
  return table.concat(bytes)
end

-- The listing line at a given offset, without the byte column.
local function line_at(listing, offset)
  for line in listing:gmatch("[^\n]+") do
    local at, rest = line:match("^%s*(%d+)  (.*)$")
    if tonumber(at) == offset then return rest end
  end
end

H.case("the flat bytes match what serialize reports", function()
  local bytes = flat_of("1, 'two', {3, x = 4}")
  local chain = Tolvane.pack(1, "two", {3, x = 4})
  local flat, length = Tolvane.serialize(chain)
  H.eq(#bytes, length)
  H.eq(length, 18)
  H.eq({Tolvane.deserialize(flat)}, {1, "two", {3, x = 4}}, "the flat buffer dump described")
  S.free_flat(flat)
  Tolvane.unpack(chain)
end)

H.case("listing of a block stream, exactly", function()
  local status, out, err = inspect(flat_of("1, 'two', {3, x = 4}"))
  H.eq(err, "")
  H.eq(status, 0)
  H.eq(out, table.concat({
    "block stream, 18 bytes",
    "       0  12 00 00 00                    length word 18 (14 value bytes)",
    "       4  0a 01                          value 1: number 1",
    "       6  1c 74 77 6f                    value 2: string (3) \"two\"",
    "      10  0e                             value 3: table, array count 1",
    "      11  0a 03                            [1] number 3",
    "      13  0c 78                            key string (1) \"x\"",
    "      15  0a 04                            = number 4",
    "      17  00                             end of table",
    "",
  }, "\n"))
end)

H.case("every block value kind is named, nested tables indented", function()
  local status, out = inspect(flat_of([[nil, true, false, 0, 255, 65535, -1, 1.5, 2^31, -0.0,
      "", string.rep("b", 40), string.rep("c", 70000), {{{}}}, {[2.5] = "k"},
      (function() local t = {} for i = 1, 31 do t[i] = i end return t end)()]]))
  H.eq(status, 0)
  local expected = {
    [4] = "value 1: nil", [5] = "value 2: boolean true", [6] = "value 3: boolean false",
    [7] = "value 4: number 0", [8] = "value 5: number 255", [10] = "value 6: number 65535",
    [13] = "value 7: number -1", [18] = "value 8: number 1.5", [27] = "value 9: number 2147483648",
    [36] = "value 10: number 0", [37] = 'value 11: string (0) ""',
    [38] = 'value 12: string (40) "' .. string.rep("b", 40) .. '"',
    [81] = 'value 13: string (70000) "' .. string.rep("c", 40) .. '"...',
    [70086] = "value 14: table, array count 1",
    [70087] = "  [1] table, array count 1",
    [70088] = "    [1] table, array count 0",
    [70089] = "    end of table",
    [70092] = "value 15: table, array count 0",
    [70093] = "  key number 2.5",
    [70102] = '  = string (1) "k"',
    [70104] = "end of table",
    [70105] = "value 16: table, array count 31 (count follows)",
    [70108] = "  [1] number 1",
  }
  for offset, text in pairs(expected) do
    local line = line_at(out, offset)
    H.truthy(line, "a line at offset " .. offset)
    H.eq(line:sub(32), text, "line at offset " .. offset)
  end
end)

H.case("a light userdata shows its address", function()
  local status, out = inspect(u32(9) .. "\3\120\86\52\18")
  H.eq(status, 0)
  local line = line_at(out, 4)
  H.eq(line:sub(1, 14), "03 78 56 34 12")
  H.eq(line:sub(32), "value 1: light userdata 0x12345678")
end)

H.case("type code 7 at the top level is skipped, as the decoder does", function()
  local status, out = inspect(u32(7) .. "\9\7\1")
  H.eq(status, 0)
  H.eq(line_at(out, 5):sub(32), "type code 7 (byte 0x07): no value, skipped")
  H.eq(line_at(out, 6):sub(32), "value 2: boolean false")
end)

H.case("a length word below 4 is an empty stream", function()
  local status, out = inspect(u32(2))
  H.eq(status, 0)
  H.eq(line_at(out, 0):sub(32), "length word 2: below 4, the decoder reads no values")
end)

-- Malformed block streams: the bytes, the offset named, the text expected.
local bad_blocks = {
  {"too short for the length word", "\4\0", 0, "too few for the 4-byte length word"},
  {"length word beyond the file", u32(100) .. "\0\0", 0, "says 100 bytes, but the file holds only 6"},
  -- Above the longest stream, whatever the file holds: the decoders refuse
  -- it before reading a byte (read as signed, it once passed as "below 4").
  {"length word 2^31 + 16", u32(2 ^ 31 + 16) .. "\9\9", 0, "Invalid serialize stream 0 (line:589)"},
  {"length word 2^32 - 1", u32(2 ^ 32 - 1) .. "\9\9", 0, "Invalid serialize stream 0 (line:589)"},
  -- The longest stream is not above it: a short file with that word is short.
  {"length word 2^31 - 1 in a short file", u32(2 ^ 31 - 1) .. "\9\9", 0,
   "says 2147483647 bytes, but the file holds only 6"},
  {"number width code 3", u32(6) .. "\26\0", 4, "Invalid serialize stream 1 (line:472)"},
  {"4-byte number cut short", u32(7) .. "\34\1\2", 5, "Invalid serialize stream 2 (line:461)"},
  {"1-byte number missing", u32(5) .. "\10", 5, "Invalid serialize stream 0 (line:447)"},
  {"8-byte number cut short", u32(9) .. "\66\0\0\0\0", 5, "Invalid serialize stream 4 (line:468)"},
  {"userdata address cut short", u32(6) .. "\3\0", 5, "Invalid serialize stream 1 (line:482)"},
  {"long string parameter 3", u32(6) .. "\29\0", 4, "Invalid serialize stream 1 (line:555)"},
  {"long string length cut short", u32(6) .. "\21\0", 5, "Invalid serialize stream 1 (line:550)"},
  {"4-byte string length cut short", u32(7) .. "\37\0\0", 5, "Invalid serialize stream 2 (line:559)"},
  {"string shorter than its length", u32(7) .. "\44ab", 5, "Invalid serialize stream 2 (line:" .. BLK_LINE_SHORT .. ")"},
  {"table without its nil key", u32(5) .. "\6", 5, "Invalid serialize stream 0 (line:577)"},
  {"array values missing", u32(7) .. "\30\10\1", 7, "Invalid serialize stream 0 (line:577)"},
  {"count that is not a number", u32(7) .. "\254\3\0", 5, "Invalid serialize stream 1 (line:506)"},
  {"count missing", u32(5) .. "\254", 5, "Invalid serialize stream 0 (line:506)"},
  {"type code 7 inside a table", u32(7) .. "\6\7\0", 5, "Invalid serialize stream 1 (line:" .. BLK_LINE_7 .. ")"},
  {"NaN key", u32(17) .. "\6\66\0\0\0\0\0\0\248\127\10\1\0", 5, "NaN key"},
  {"tables nested one level too deep", u32(4 + BLK_DEPTH + 2) .. string.rep("\14", BLK_DEPTH + 1) .. "\0",
   4 + BLK_DEPTH, "serialize stream nested too deep (limit is " .. BLK_DEPTH .. " levels)"},
}
for _, row in ipairs(bad_blocks) do
  H.case("malformed block stream: " .. row[1], function()
    local status, out, err = inspect(row[2], "--block")
    H.eq(status, 1, "exit status")
    H.truthy(err:find("malformed block stream at offset " .. row[3] .. ":", 1, true), "offset in " .. err)
    H.truthy(err:find(row[4], 1, true), "text in " .. err)
    H.truthy(out:find("^block stream"), "the listing so far still goes to standard output")
  end)
end

-- The count behind 0xFE: truncated toward zero to a signed 32-bit integer,
-- nothing read for a count below 1; NaN, infinities and counts outside
-- [-2^31, 2^31) refused. Each row: the count's bytes, the bytes behind it,
-- then the header line listed, or the offset and error of a refusal.
local function double_bytes(v) return Tolvane.mar_encode(v):sub(3) end
local COUNT_LINE = BLK_LINE_COUNT
local count_rows = {
  {"-1, as 4 bytes", "\34\255\255\255\255", "\0",
   listing = "value 1: table, array count -1 (count follows): below 1, no array values"},
  {"-2^31, as 4 bytes", "\34\0\0\0\128", "\0",
   listing = "value 1: table, array count -2147483648 (count follows): below 1, no array values"},
  {"-2^31, as a double", "\66" .. double_bytes(-2 ^ 31), "\0",
   listing = "value 1: table, array count -2147483648 (count follows): below 1, no array values"},
  {"-0.5 truncates to 0", "\66" .. double_bytes(-0.5), "\0", listing = "value 1: table, array count 0 (count follows)"},
  {"-1.5 truncates to -1", "\66" .. double_bytes(-1.5), "\0",
   listing = "value 1: table, array count -1 (count follows): below 1, no array values"},
  {"2.5 truncates to 2", "\66" .. double_bytes(2.5), "\10\1\10\2\0", listing = "value 1: table, array count 2 (count follows)"},
  {"0", "\2", "\0", listing = "value 1: table, array count 0 (count follows)"},
  -- Accepted, so the array values are read, and the stream runs out.
  {"2^31 - 1", "\66" .. double_bytes(2 ^ 31 - 1), "\0", error = {15, "Invalid serialize stream 0 (line:577)"}},
  {"NaN", "\66" .. double_bytes(0 / 0), "\0", error = {5, "Invalid serialize stream 1 (line:" .. COUNT_LINE .. ")"}},
  {"infinity", "\66" .. double_bytes(1 / 0), "\0", error = {5, "Invalid serialize stream 1 (line:" .. COUNT_LINE .. ")"}},
  {"-infinity", "\66" .. double_bytes(-1 / 0), "\0", error = {5, "Invalid serialize stream 1 (line:" .. COUNT_LINE .. ")"}},
  {"2^31", "\66" .. double_bytes(2 ^ 31), "\0", error = {5, "Invalid serialize stream 1 (line:" .. COUNT_LINE .. ")"}},
  {"-2^31 - 1", "\66" .. double_bytes(-2 ^ 31 - 1), "\0", error = {5, "Invalid serialize stream 1 (line:" .. COUNT_LINE .. ")"}},
  {"-2^31 - 0.5", "\66" .. double_bytes(-2 ^ 31 - 0.5), "\0",
   error = {5, "Invalid serialize stream 1 (line:" .. COUNT_LINE .. ")"}},
}
for _, row in ipairs(count_rows) do
  H.case("a count that follows 0xfe: " .. row[1], function()
    local value = "\254" .. row[2] .. row[3]
    local status, out, err = inspect(u32(4 + #value) .. value, "--block")
    if row.listing then
      H.eq(err, "")
      -- A clean exit also says exactly the count's values were read: one
      -- more or one fewer leaves the bytes behind it unbalanced.
      H.eq(status, 0, "exit status")
      H.eq((line_at(out, 4) or ""):sub(32), row.listing)
    else
      H.eq(status, 1, "exit status")
      H.truthy(err:find("malformed block stream at offset " .. row.error[1] .. ":", 1, true), "offset in " .. err)
      H.truthy(err:find(row.error[2], 1, true), "text in " .. err)
    end
  end)
end

H.case("tables nested as deep as the decoder allows", function()
  local n = BLK_DEPTH - 1
  local bytes = u32(4 + n + 2 + n) .. string.rep("\14", n) .. "\6\0" .. string.rep("\0", n)
  local status, out = inspect(bytes)
  H.eq(status, 0)
  -- Indentation stops at 40 levels; deeper lines name their depth.
  H.eq(line_at(out, 4 + n):sub(32), string.rep("  ", 40) .. "<depth " .. n .. "> [1] table, array count 0")
  H.eq(line_at(out, 4 + 39):sub(32), string.rep("  ", 39) .. "[1] table, array count 1")
end)

-- Hand-made marshal strings, byte for byte as the format has them.
local ONE = "\0\0\0\0\0\0\240\63"
local marshal_rows = {
  {"nil", "\142\0", nil, {[1] = "nil"}},
  {"boolean byte 5", "\142\1\5", nil, {[1] = "boolean true (byte 0x05)"}},
  {"a table that contains itself",
   "\142\5\2\15\0\0\0" .. "\4\4\0\0\0self" .. "\5\1\1\0\0\0", nil,
   {[1] = "table #1, body 15 bytes", [7] = '  key string (4) "self"',
    [16] = "  = table reference #1, the table at offset 1"}},
  {"constants count from 1, objects after them",
   "\142\5\2\15\0\0\0" .. "\3" .. ONE .. "\5\1\1\0\0\0", "--constants 1",
   {[1] = "table #2, body 15 bytes", [16] = "  = table reference constant 1"}},
  {"a reference to number 0", "\142\5\1\0\0\0\0", nil,
   {[1] = "table reference #0: nothing has that number, decodes to nil"}},
  {"a reference to a number not taken yet: a constant the listing was not told of", "\142\5\1\9\0\0\0", nil,
   {[1] = "table reference #9: not in this string: a constant? Without constants it decodes to nil"}},
  {"a reference beyond the constants given and the objects seen", "\142\5\1\9\0\0\0", "--constants 2",
   {[1] = "table reference #9: not in this string nor among the 2 constants: a constant? It decodes to nil"}},
  {"a reference to a number that a later object takes",
   "\142\5\2\30\0\0\0" .. "\3" .. ONE .. "\5\1\2\0\0\0" .. "\3\0\0\0\0\0\0\0\64" .. "\5\2\0\0\0\0", nil,
   {[16] = "  = table reference #2: not in this string: a constant? Without constants it decodes to nil",
    [31] = "  = table #2, body 0 bytes"}},
  {"userdata with sub-tag 2 decodes to nil", "\142\7\2", nil,
   {[1] = "userdata with sub-tag 2: decodes to nil, nothing more is read"}},
  {"thread tag", "\142\8", nil, {[1] = "thread: decodes to nil"}},
}
for _, row in ipairs(marshal_rows) do
  H.case("marshal listing: " .. row[1], function()
    local status, out, err = inspect(row[2], row[3])
    H.eq(err, "")
    H.eq(status, 0)
    H.truthy(out:find("^marshal stream"), "detected as marshal")
    for offset, text in pairs(row[4]) do
      H.eq((line_at(out, offset) or ""):sub(32), text, "line at offset " .. offset)
    end
  end)
end

H.case("bytes behind the marshal value are noted, not refused", function()
  local status, out = inspect("\142\0\255\255")
  H.eq(status, 0)
  H.truthy(out:find("note: 2 bytes after the value", 1, true))
end)

-- Malformed marshal strings: the offset named, the decoder's message (which
-- the inspector quotes, and mar_decode must raise), and more of the text.
local bad_marshal = {
  {"empty", "", 0, "bad header"},
  {"wrong magic", "\0\0", 0, "bad magic"},
  {"magic alone", "\142", 1, "bad code", "a tag byte: 1 byte needed, 0 left in the stream"},
  {"tag 2", "\142\2", 1, "bad code"},
  {"tag 9", "\142\9", 1, "bad code"},
  {"table sub-tag 4", "\142\5\4", 2, "bad encoded data"},
  {"string length past the end", "\142\4\255\255\255\255", 6, "bad code"},
  {"body size past the end", "\142\5\2\9\0\0\0\0", 7, "bad code"},
  {"a body that ends after its key", "\142\5\2\6\0\0\0" .. "\4\1\0\0\0a", 13, "bad code"},
  {"a value that runs past its body", "\142\5\2\3\0\0\0" .. "\3\0\0" .. string.rep("\0", 8), 8,
   "bad code", "a number: 8 bytes needed, 2 left in the table body"},
  {"a nil key", "\142\5\2\2\0\0\0\0\0", 7, "table index is nil"},
  {"a chunk past the end", "\142\6\2\255\0\0\0", 7, "bad code"},
}
for _, row in ipairs(bad_marshal) do
  H.case("malformed marshal stream: " .. row[1], function()
    local status, _, err = inspect(row[2], "--marshal")
    H.eq(status, 1, "exit status")
    H.truthy(err:find("malformed marshal stream at offset " .. row[3] .. ":", 1, true), "offset in " .. err)
    H.truthy(err:find('"' .. row[4] .. '"', 1, true), "the decoder's message in " .. err)
    if row[5] then H.truthy(err:find(row[5], 1, true), "text in " .. err) end
    H.raises(row[4], Tolvane.mar_decode, row[2])
  end)
end

-- Tables nested n deep, each the value of key 1 of the one around it.
local function nested_marshal(n)
  local t = "\5\2\0\0\0\0"
  for _ = 2, n do
    local body = "\3" .. ONE .. t
    t = "\5\2" .. u32(#body) .. body
  end
  return "\142" .. t
end

H.case("marshal bodies nest as deep as the decoder allows", function()
  local status, out = inspect(nested_marshal(MAR_DEPTH))
  H.eq(status, 0)
  H.truthy(out:find("objects numbered 1 to " .. MAR_DEPTH .. "\n$"), "every table numbered")
  H.eq(type(Tolvane.mar_decode(nested_marshal(MAR_DEPTH))), "table")
  local too_deep = nested_marshal(MAR_DEPTH + 1)
  local status2, _, err = inspect(too_deep)
  H.eq(status2, 1)
  local _, decoder = pcall(Tolvane.mar_decode, too_deep)
  H.truthy(err:find('"' .. S.message(decoder) .. '"', 1, true), "the decoder's own message in " .. err)
end)

-- A PUC Lua 5.1 chunk header (little-endian, 4-byte int, 8-byte size_t),
-- then a source name of 2 bytes, two line numbers, and the upvalue count.
local function puc_chunk(nups)
  return "\27Lua\81\0\1\4\8\4\8\0" .. "\2\0\0\0\0\0\0\0=\0" .. "\0\0\0\0\0\0\0\0" .. string.char(nups)
end

local function function_with(chunk, upvalue_body)
  return "\142\6\2" .. u32(#chunk) .. chunk .. u32(#upvalue_body) .. upvalue_body
end

H.case("a function's upvalue keys must name its upvalues", function()
  local status, out = inspect(function_with(puc_chunk(2), "\3" .. ONE .. "\1\1"))
  H.eq(status, 0)
  H.eq(line_at(out, 7):sub(32), "  chunk: PUC Lua 5.1 bytecode, 2 upvalues")
  local cases = {
    {"a key beyond the upvalue count", puc_chunk(0), "\3" .. ONE .. "\1\1", "(it has 0 upvalues)"},
    {"a string key", puc_chunk(1), "\4\1\0\0\0a\1\1", "names no upvalue"},
    {"a fractional key", puc_chunk(1), "\3\0\0\0\0\0\0\248\63\1\1", "names no upvalue"},
  }
  for _, case in ipairs(cases) do
    local bad_status, _, err = inspect(function_with(case[2], case[3]))
    H.eq(bad_status, 1, case[1])
    H.truthy(err:find(case[4], 1, true) and err:find("bad code", 1, true), case[1] .. ": " .. err)
  end
end)

H.case("chunks are named by their header", function()
  for _, case in ipairs({
    {"\27LJ\2\0", "chunk: LuaJIT bytecode"},
    {"\27Lua\82\0", "chunk: precompiled chunk of another Lua: does not load"},
    {"return 1", "chunk: not precompiled: loads as source text"},
  }) do
    local status, out = inspect(function_with(case[1], ""))
    H.eq(status, 0)
    H.eq(line_at(out, 7):sub(32), "  " .. case[2])
  end
end)

-- Functions the module wrote: the chunk line names where the function was
-- defined, as Lua names it, for a closure and for a main chunk; a stripped
-- LuaJIT chunk carries no name.
H.case("a chunk names its function by its source and first line", function()
  local function defined_here() return 1 end
  local info = debug.getinfo(defined_here, "S")
  local main = loadstring("return 2", "=a chunk of its own")
  local rows = {
    {"a closure", defined_here, "function at " .. info.source:sub(2) .. ":" .. info.linedefined},
    {"a main chunk", main, "main chunk of a chunk of its own"},
  }
  for _, row in ipairs(rows) do
    local status, out = inspect(Tolvane.mar_encode(row[2]))
    H.eq(status, 0, row[1])
    local chunk_line = line_at(out, 7)
    H.truthy(chunk_line and chunk_line:find(", " .. row[3], 1, true), row[1] .. ": " .. tostring(chunk_line))
  end
  if S.is_luajit then
    local stripped = loadstring(string.dump(defined_here, true))
    local status, out = inspect(Tolvane.mar_encode(stripped))
    H.eq(status, 0)
    H.eq(line_at(out, 7):sub(32), "  chunk: LuaJIT bytecode", "a stripped chunk")
  end
end)

H.case("a function with any sub-tag but a reference is read as inline, as the decoder does", function()
  for _, sub in ipairs({0, 3, 4, 255}) do
    local s = "\142\6" .. string.char(sub) .. u32(8) .. "return 7" .. u32(0)
    H.eq(Tolvane.mar_decode(s)(), 7, "the decoder loads the chunk")
    local status, out, err = inspect(s)
    H.eq(err, "", "sub-tag " .. sub)
    H.eq(status, 0, "sub-tag " .. sub)
    H.eq(line_at(out, 1):sub(32), "function #1 (sub-tag " .. sub .. ", read as inline), chunk 8 bytes")
    H.eq(line_at(out, 7):sub(32), "  chunk: not precompiled: loads as source text")
    H.eq(line_at(out, 15):sub(32), "  upvalues, body 0 bytes")
  end
end)

-- Mutated marshal strings: the inspector and mar_decode must agree. A string
-- the decoder takes is listed without complaint; one it refuses with a
-- fixed message is refused by the inspector quoting that message. (The
-- decoder may also fail where the inspector cannot know: a chunk that does
-- not load, a rebuilding function that fails.)
H.case("the inspector agrees with mar_decode on mutated strings", function()
  local bases = {
    Tolvane.mar_encode({1, "two", {3, {x = true}}, [2.5] = false}),
    Tolvane.mar_encode((function() local a = {"s"} local t = {a, a} t.t = t return t end)()),
    Tolvane.mar_encode("a string of some length"),
  }
  local seed = 12345
  local function random(n)  -- Park and Miller's generator, exact in doubles
    seed = (seed * 16807) % 2147483647
    return seed % n
  end
  local checked = 0
  for _ = 1, 120 do
    local s = bases[random(#bases) + 1]
    local at = random(#s) + 1
    local kind = random(4)
    if kind == 0 then
      s = s:sub(1, at - 1) .. string.char(random(256)) .. s:sub(at + 1)
    elseif kind == 1 then
      s = s:sub(1, at - 1)
    elseif kind == 2 then
      s = s:sub(1, at) .. string.char(random(256)) .. s:sub(at + 1)
    else
      s = s:sub(1, at - 1) .. "\255\255\255\127" .. s:sub(at + 4)
    end
    -- No precompiled chunk headers: garbage bytecode is no test input.
    if not s:find("\27", 1, true) then
      checked = checked + 1
      local ok, decoder = pcall(Tolvane.mar_decode, s)
      local status, _, err = inspect(s, "--marshal")
      local case = string.format("%q", s)
      if ok then
        H.eq(status, 0, "the inspector on a string the decoder takes: " .. case .. " " .. err)
      else
        local message = S.message(decoder)
        local fixed = message == "bad code" or message == "bad encoded data" or message == "bad header" or
                      message == "bad magic" or message:find("^table index is") or message:find("nested too deep")
        if fixed then
          H.eq(status, 1, "the inspector on " .. case)
          H.truthy(err:find('"' .. message .. '"', 1, true), message .. " quoted for " .. case .. ": " .. err)
        end
      end
    end
  end
  H.truthy(checked > 60, "enough strings checked")
end)

H.case("a flat buffer whose length word starts with 0x8e is still a block stream", function()
  local bytes = flat_of("string.rep('a', 135)")
  H.eq(bytes:byte(1), 0x8E)
  local status, out = inspect(bytes)
  H.eq(status, 0)
  H.truthy(out:find("^block stream, 142 bytes"), out)
end)

H.case("the flags override what the first byte says", function()
  local status, _, err = inspect("\142\0", "--block")
  H.eq(status, 1)
  H.truthy(err:find("too few for the 4-byte length word", 1, true))
  H.eq((inspect(flat_of("1"), "--marshal")), 1)
end)

H.case("FILE - reads standard input", function()
  local input, out = os.tmpname(), os.tmpname()
  S.write_file(input, "\142\1\1")
  os.execute(string.format("%s %s - <%s >%s 2>&1", H.interpreter, TOOL, input, out))
  local listing = assert(S.read_file(out))
  os.remove(input)
  os.remove(out)
  H.eq(line_at(listing, 1), "01 01                          boolean true")
end)

H.case("--constants on a block stream is a usage error, told or detected", function()
  local flat = flat_of("1, {2}")
  for _, options in ipairs({"--constants 1", "--constants 0", "-c 3", "--block --constants 1", "--constants 1 --block"}) do
    local status, out, err = inspect(flat, options)
    H.eq(status, 2, options)
    H.eq(out, "", options .. ": no listing")
    H.truthy(err:find("--constants belongs to the marshal stream", 1, true), options .. ": " .. err)
    H.truthy(err:find("\nusage: ", 1, true), options .. ": " .. err)
  end
  -- The same bytes listed as what they are, and a marshal string with it.
  H.eq((inspect(flat)), 0)
  H.eq((inspect("\142\0", "--constants 1")), 0)
end)

-- A capture of what a host sent: flat buffers back to back, each listed in
-- turn with its values numbered from 1; a marshal first byte does not make
-- such a file a marshal string.
H.case("several flat buffers back to back are listed one after the other", function()
  local first, second, third = flat_of("1, 'two'"), flat_of("{3}"), flat_of("")
  local status, out, err = inspect(first .. second .. third)
  H.eq(status, 0, err)
  H.truthy(out:find("^block stream, " .. #first + #second + #third .. " bytes: 3 flat buffers back to back\n"), out)
  H.truthy(out:find("\nflat buffer 2 of 3, at offset " .. #first .. "\n", 1, true), out)
  H.eq(line_at(out, #first):sub(32), "length word " .. #second .. " (" .. #second - 4 .. " value bytes)")
  H.eq(line_at(out, #first + 4):sub(32), "value 1: table, array count 1")
  H.eq(line_at(out, #first + #second):sub(32), "length word 4 (0 value bytes)")
  -- 142 bytes lead with the marshal magic byte, yet the words chain.
  local long = flat_of("'" .. string.rep("x", 135) .. "'")
  H.eq(#long, 142)
  status, out = inspect(long .. first)
  H.eq(status, 0)
  H.truthy(out:find("^block stream, %d+ bytes: 2 flat buffers back to back"), out)
  -- The last buffer cut short stops the listing there, naming its offset.
  status, out, err = inspect(first .. second:sub(1, -2))
  H.eq(status, 1)
  H.truthy(err:find("malformed block stream at offset " .. #first .. ": the length word says " .. #second ..
                    " bytes, but the file has, from here, only " .. #second - 1, 1, true), err)
  H.truthy(out:find("\nflat buffer 2, at offset " .. #first .. "\n", 1, true), out)
end)

H.case("a file that cannot be read fails the run, exit 1, not the command line", function()
  local missing = os.tmpname()
  os.remove(missing)
  local out, rc = os.tmpname(), os.tmpname()
  os.execute(string.format("%s %s %s >%s 2>&1; echo $? >%s", H.interpreter, TOOL, missing, out, rc))
  H.eq(tonumber(assert(S.read_file(rc))), 1)
  H.truthy(assert(S.read_file(out)):find(missing, 1, true), "the message names the file")
  os.remove(out)
  os.remove(rc)
end)

H.case("usage errors exit with 2", function()
  H.eq((inspect("", "--bogus")), 2)
  H.eq((inspect("", "--constants x")), 2)
  H.eq((inspect("", "--block --marshal")), 2)
end)

-- A count of constants is a whole number of 32 bits: inf once passed as
-- one and was printed as a negative count.
H.case("--constants out of range is a usage error", function()
  for _, n in ipairs({"inf", "-inf", "1e300", "nan", "-1", "1.5", "4294967296"}) do
    local status, out, err = inspect("\142\0", "--constants " .. n)
    H.eq(status, 2, n)
    H.eq(out, "", n .. ": no listing")
    H.truthy(err:find("--constants needs a whole number from 0 to 4294967295", 1, true), n .. ": " .. err)
  end
  H.eq((inspect("\142\0", "--constants 4294967295")), 0)
end)

H.case("--help lists every option on a line of its own, and exits 0", function()
  for _, flag in ipairs({"--help", "-h"}) do
    local status, out, err = inspect("", flag)
    H.eq(status, 0, flag)
    H.eq(err, "", flag)
    H.truthy(out:find("^usage: tolvane%-inspect "), out)
    -- Every option the usage line and the manual show, with its alias.
    for _, option in ipairs({"--block", "--marshal", "--constants N", "-c N", "--help", "-h"}) do
      local listed = false
      for line in out:gmatch("[^\n]+") do
        local names = line:match("^  (%-.-)  ")
        if names and (", " .. names .. ","):find(", " .. option .. ",", 1, true) then
          H.truthy(not listed, option .. " listed twice")
          listed = true
        end
      end
      H.truthy(listed, option .. " on a line of its own in\n" .. out)
    end
  end
end)

H.case("every option --help lists is one the tool takes", function()
  local _, help = inspect("", "--help")
  local taken = 0
  for names in help:gmatch("\n  (%-.-)  ") do
    for name, argument in (names .. ","):gmatch("(%-[%w-]+) ?(%u*),") do
      -- On a marshal string each option lists or refuses it; none is unknown.
      local status, _, err = inspect("\142\0", name .. (argument ~= "" and " 1" or ""))
      H.truthy(status == 0 or status == 1, name .. " exits with " .. tostring(status) .. ": " .. err)
      H.eq(err:find("unknown option", 1, true), nil, name)
      taken = taken + 1
    end
  end
  H.truthy(taken >= 4, "options found in the help")
  H.eq((inspect("\142\0", "--no-such-option")), 2, "an option the help does not list")
end)

-- The tool finds tolvane_format.lua next to itself from any working
-- directory, and on package.path when installed apart from it.
local function run_shell(command)
  local out, rc = os.tmpname(), os.tmpname()
  os.execute(string.format("%s >%s 2>&1; echo $? >%s", command, out, rc))
  local status, text = tonumber(assert(S.read_file(rc))), assert(S.read_file(out))
  os.remove(out)
  os.remove(rc)
  return status, text
end

H.case("the wire facts are found whatever the working directory, and when installed apart", function()
  local tools = assert(io.popen("cd " .. TOOLS .. " && pwd")):read("*l")
  local input = os.tmpname()
  S.write_file(input, "\142\1\1")
  local dir = os.tmpname()
  os.remove(dir)
  os.execute("mkdir " .. dir)
  local copy = dir .. "/tolvane-inspect"
  S.write_file(copy, assert(S.read_file(tools .. "/tolvane-inspect")))
  local runs = {
    {"from another directory", string.format("cd %s && %s %s/tolvane-inspect %s", dir, H.interpreter, tools, input), 0},
    {"from the script's own directory", string.format("cd %s && %s tolvane-inspect %s", tools, H.interpreter, input), 0},
    {"installed, the table on package.path",
     string.format("cd / && LUA_PATH='%s/?.lua' %s %s %s", tools, H.interpreter, copy, input), 0},
    -- A broken installation is a failure of the run, not of the command line.
    {"installed, the table nowhere", string.format("cd / && LUA_PATH='%s/?.lua' %s %s %s", dir, H.interpreter, copy, input), 1},
  }
  for _, run in ipairs(runs) do
    local status, out = run_shell(run[2])
    H.eq(status, run[3], run[1] .. ": " .. out)
    if run[3] == 0 then
      H.eq(line_at(out, 1), "01 01                          boolean true", run[1])
    else
      H.truthy(out:find("tolvane_format.lua", 1, true), run[1] .. ": " .. out)
    end
  end
  os.remove(copy)
  os.remove(dir)
  os.remove(input)
end)

-- Marshal strings written by the module itself.
local encoded = Tolvane.mar_encode

-- Listed without its constants, a string's references land on its own
-- objects, numbered too low: one that lands on an object of another type
-- than its tag stops the listing, as the decoder refuses it.
H.case("a reference to an object of another type: constants missing?", function()
  local s = encoded({log = print}, {print})
  local ok, decoder_err = pcall(Tolvane.mar_decode, s)
  H.eq(ok, false)
  local status, out, err = inspect(s)
  H.eq(status, 1)
  H.truthy(err:find("malformed marshal stream at offset 15: a function reference lands on #1, the table at offset 1: " ..
                    "constants missing?", 1, true), err)
  H.truthy(err:find('(the decoder raises "' .. S.message(decoder_err) .. '")', 1, true), err)
  H.truthy(out:find("^marshal stream"), out)
  -- Told of the constant, the reference names it.
  status, out = inspect(s, "--constants 1")
  H.eq(status, 0)
  H.eq(line_at(out, 15):sub(32), "  = function reference constant 1")
end)

H.case("a string made with constants and listed without them: the unseen numbers are marked", function()
  local C, D = {}, {}
  local s = encoded({D, {}, C}, {C, D})
  -- The decoder given no constants finds nothing under number 2 at that point.
  H.eq(Tolvane.mar_decode(s)[1], nil)
  local status, out, err = inspect(s)
  H.eq(err, "")
  H.eq(status, 0)
  H.eq(line_at(out, 16):sub(32), "  = table reference #2: not in this string: a constant? Without constants it decodes to nil")
  H.truthy(out:find("\nnote: 1 reference to numbers not in this string: if it was made with constants, list it with " ..
                    "--constants N", 1, true), out)
  -- Told of the constants, the same bytes name them, and the note goes.
  local status2, out2 = inspect(s, "--constants 2")
  H.eq(status2, 0)
  H.eq(line_at(out2, 1):sub(32), "table #3, body 45 bytes")
  H.eq(line_at(out2, 16):sub(32), "  = table reference constant 2")
  H.eq(line_at(out2, 46):sub(32), "  = table reference constant 1")
  H.eq(out2:find("not in this string", 1, true), nil, out2)
end)

-- Marshal strings from mar_encode: each row, a name, a function giving the
-- value and its constants, the inspector's options, and what the listing
-- names.
local from_mar_encode = {
  {"shared parts and cycles named", function()
     local a = {}
     local t = {a, a}
     t.self = t
     return t
   end, nil,
   {"table #1, body", "table #2, body 0 bytes", "table reference #2, the table at offset",
    "table reference #1, the table at offset 1", "objects numbered 1 to 2"}},
  {"a closure, its chunk and upvalues", function()
     local n = 5
     return function() n = n + 1 return n end
   end, nil,
   {"function #1, chunk", S.is_luajit and "chunk: LuaJIT bytecode" or "chunk: PUC Lua 5.1 bytecode, 1 upvalue",
    "upvalues, body 18 bytes", "= number 5"}},
  {"constants and a persisted object", function()
     local C = {}
     local p = setmetatable({}, {__persist = function() return function() return {} end end})
     return {C, p, p}, {C}
   end, "--constants 1",
   {"table #2, body", "table reference constant 1", "table #3 persisted, wrapper body", "function #4, chunk",
    "table reference #3, the persisted table at offset"}},
}
for _, row in ipairs(from_mar_encode) do
  H.case("marshal stream from mar_encode: " .. row[1], function()
    local status, out, err = inspect(encoded(row[2]()), row[3])
    H.eq(err, "")
    H.eq(status, 0)
    for _, text in ipairs(row[4]) do H.truthy(out:find(text, 1, true), text .. ": " .. out) end
  end)
end

H.finish("inspect")
