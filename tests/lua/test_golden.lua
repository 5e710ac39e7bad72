-- The golden corpus (tests/golden/) under each interpreter: the bytes that
-- pack and mar_encode write for every entry, dump's listing of them, and the
-- values that come back. The C++ test host reads the same entries with the
-- same reader (test_support's golden_corpus) under PUC Lua 5.1, on every
-- target; it alone lays out bytes as a chain or a buffer, so the block
-- entries that are only decoded, and light userdata of given addresses, are
-- its to check.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"

local function corpus(file)
  local path = "../golden/" .. file
  return S.golden_corpus(assert(S.read_file(path)), path)
end

local function list(...) return {n = select("#", ...), ...} end

local function values_of(entry) return list(assert(loadstring(entry.lua, "=" .. entry.name))()) end

-- Raises where two byte strings part, with a few bytes of each around that
-- place: some entries are 64 KiB long.
local function same_bytes(got, expected, what)
  if got == expected then return end
  local i = 1
  while got:byte(i) == expected:byte(i) do i = i + 1 end
  local from = math.max(1, i - 8)
  error(string.format("%s: sizes %d and %d, first difference at byte %d\n  golden: ... %s\n  got:    ... %s", what,
                      #expected, #got, i - 1, S.hex(expected:sub(from, from + 23)), S.hex(got:sub(from, from + 23))), 2)
end

-- Whether this interpreter must write the entry's bytes: an entry may hold
-- bytes that only one interpreter writes.
local interpreter = S.is_luajit and "luajit" or "lua5.1"
local function encodes(entry)
  return entry.check ~= "decode" and (entry.interpreter == nil or entry.interpreter == interpreter)
end

for _, entry in ipairs(corpus("block_stream.golden")) do
  local name = "block stream: " .. entry.name
  if entry.lua:find("lightud(", 1, true) then
    H.skip(name, "a script cannot make a light userdata of a given address; the C++ host checks it")
  elseif entry.check ~= "decode" and not encodes(entry) then
    H.skip(name, "its bytes are " .. entry.interpreter .. "'s, which the C++ host decodes")
  elseif encodes(entry) then
    H.case(name, function()
      -- dump lists a chain as its length word less the word itself, then
      -- every value byte: the whole stream, from a fresh interpreter.
      local out = H.stdout_of(string.format("local c = Tolvane.pack(assert(loadstring(%q))()) Tolvane.dump(c) " ..
                                            "Tolvane.unpack(c)", entry.lua))
      same_bytes(out, "Len = " .. (#entry.bytes - 4) .. "\n" .. S.hex(entry.bytes:sub(5)) .. "\n", "dump")
      local values = values_of(entry)
      local chain = Tolvane.pack(unpack(values, 1, values.n))
      local flat, length = Tolvane.serialize(chain)
      H.eq(length, #entry.bytes, "serialize's length")
      if entry.check ~= "encode" then
        H.eq(list(Tolvane.deserialize(flat)), values, "deserialize")
        H.eq(list(Tolvane.unpack(chain)), values, "unpack")
      else
        Tolvane.unpack(chain)
      end
      S.free_flat(flat)
    end)
  end
end

-- The chunk of an entry runs once: the constants given to the decoder are
-- the very objects the expected value refers to.
for _, entry in ipairs(corpus("marshal.golden")) do
  H.case("marshal: " .. entry.name, function()
    local values = values_of(entry)
    local value, constants = values[1], values[2]
    if encodes(entry) then same_bytes(Tolvane.mar_encode(value, constants), entry.bytes, "mar_encode") end
    if entry.check ~= "encode" then
      local expected = value
      if values.n >= 3 then expected = values[3] end
      local set = {}
      for _, c in pairs(type(constants) == "table" and constants or {}) do set[c] = true end
      S.same_graph(expected, Tolvane.mar_decode(entry.bytes, constants), {constants = set, path = "mar_decode"})
    end
  end)
end

H.finish("test_golden")
