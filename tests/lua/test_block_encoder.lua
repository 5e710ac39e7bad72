-- What a script sees of pack, append, serialize and dump beside the bytes of
-- each value, which the golden corpus holds (test_golden.lua runs it under
-- each interpreter, dump's listing included).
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

H.case("append without a chain equals pack of the rest", function()
  for _, first in ipairs({"nil", "5"}) do
    H.eq(H.stdout_of("local c = Tolvane.append(" .. first .. ", 1) Tolvane.dump(c) Tolvane.unpack(c)"),
         "Len = 2\n0a 01 \n", first)
  end
end)

H.finish("block_encoder")
