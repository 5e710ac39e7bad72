-- What a script sees of pack, append, serialize and dump.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"

H.case("pack and append return light userdata handles", function()
  local h = Tolvane.pack(1, "a")
  H.eq(type(h), "userdata")
  H.eq(Tolvane.append(h, {x = 1}), h, "append returns the same handle")
  local flat, n = Tolvane.serialize(h)
  H.eq(type(flat), "userdata")
  H.eq(n, 4 + 2 + 2 + 6)
  S.free_flat(flat)
  Tolvane.unpack(h)
end)

-- dump shows the bytes; each row is the Lua arguments and the dump output.
local dumps = {
  {"", "Len = 0\n\n"},
  {"nil, true, false", "Len = 3\n00 09 01 \n"},
  {"0, 1, 255, 256, 65535, 65536, -1",
   "Len = 21\n02 0a 01 0a ff 12 00 01 12 ff ff 22 00 00 01 00 22 ff ff ff ff \n"},
  {"-2147483648, 2147483648", "Len = 14\n22 00 00 00 80 42 00 00 00 00 00 00 e0 41 \n"},
  {"1.5, '', 'hi'", "Len = 13\n42 00 00 00 00 00 00 f8 3f 04 14 68 69 \n"},
  {"{}, {1, 2, 3}, {x = 1}", "Len = 16\n06 00 1e 0a 01 0a 02 0a 03 00 06 0c 78 0a 01 00 \n"},
  {"{[1] = 1, [2.5] = 2}", "Len = 15\n0e 0a 01 42 00 00 00 00 00 00 04 40 0a 02 00 \n"},
}
for _, row in ipairs(dumps) do
  H.case("dump of pack(" .. row[1] .. ")", function()
    H.eq(H.stdout_of("local c = Tolvane.pack(" .. row[1] .. ") Tolvane.dump(c) Tolvane.unpack(c)"), row[2])
  end)
end

H.case("dump of a chain built by append over a block boundary", function()
  local out = H.stdout_of([[
    local h = Tolvane.pack(string.rep("a", 121))
    Tolvane.append(h, 7)
    Tolvane.dump(h)
    Tolvane.unpack(h)]])
  H.eq(out, "Len = 126\n15 79 00 " .. string.rep("61 ", 121) .. "0a 07 \n")
end)

local errors = {
  {"function", function() Tolvane.pack(print) end, "Unsupport type function to serialize"},
  {"function key", function() Tolvane.pack({[print] = 1}) end, "Unsupport type function to serialize"},
  {"thread", function() Tolvane.pack({coroutine.create(function() end)}) end, "Unsupport type thread to serialize"},
  {"full userdata", function() Tolvane.pack(io.stdout) end, "Unsupport type userdata to serialize"},
  {"self-containing table", function() local t = {} t.t = t Tolvane.pack(t) end,
   "serialize can't pack too depth table"},
  {"a value below 33 tables", function()
     local t = {1} for _ = 2, 33 do t = {t} end Tolvane.pack(t) end, "serialize can't pack too depth table"},
  {"append of a function", function() Tolvane.append(Tolvane.pack(1), print) end,
   "Unsupport type function to serialize"},
  {"serialize without a handle", function() Tolvane.serialize(5) end, "dump null pointer"},
  {"dump without a handle", function() Tolvane.dump() end, "dump null pointer"},
}
for _, row in ipairs(errors) do
  H.case("error: " .. row[1], function() H.raises(row[3], row[2]) end)
end

H.case("33 nested tables with an empty innermost are accepted", function()
  local t = {} for _ = 2, 33 do t = {t} end
  local chain = Tolvane.pack(t)
  local flat, length = Tolvane.serialize(chain)
  H.eq(length, 4 + 32 * 2 + 2)
  S.free_flat(flat)
  Tolvane.unpack(chain)
end)

H.case("append without a chain equals pack of the rest", function()
  for _, first in ipairs({"nil", "5"}) do
    H.eq(H.stdout_of("local c = Tolvane.append(" .. first .. ", 1) Tolvane.dump(c) Tolvane.unpack(c)"),
         "Len = 2\n0a 01 \n", first)
  end
end)

H.finish("block_encoder")
