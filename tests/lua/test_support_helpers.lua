-- The shared helpers of tests/support/test_support.lua: the rules of the one
-- deep equality, each as a pair that must compare the same or must not, and
-- the byte helpers against bytes written out by hand.
local H = require "harness"
local S = require "test_support"

local negative_zero = -(tonumber("0"))

local function cycle()
  local t = {name = "c"}
  t.self = t
  return t
end

local function shared_twice()
  local part = {1, 2}
  return {part, part}
end

-- Each row: a name, a function giving the two values, and whether they are
-- the same.
local rows = {
  {"equal numbers", function() return 1.5, 1.5 end, true},
  {"NaN and NaN", function() return 0 / 0, 0 / 0 end, true},
  {"NaN and a number", function() return 0 / 0, 1 end, false},
  {"0 and -0", function() return 0, negative_zero end, false},
  {"-0 and -0", function() return negative_zero, negative_zero end, true},
  {"a number and its string", function() return 1, "1" end, false},
  {"strings with a zero byte", function() return "a\0b", "a\0b" end, true},
  {"strings that differ past a zero byte", function() return "a\0b", "a\0c" end, false},
  {"nested tables", function() return {1, {x = {true}}}, {1, {x = {true}}} end, true},
  {"a deep value that differs", function() return {1, {x = {true}}}, {1, {x = {false}}} end, false},
  {"a missing key", function() return {1, 2}, {1} end, false},
  {"an extra key", function() return {1}, {1, 2} end, false},
  {"-0 deep in a table", function() return {v = {0}}, {v = {negative_zero}} end, false},
  {"two cycles", function() return cycle(), cycle() end, true},
  {"a cycle and a chain two long", function()
    local a, b = cycle(), {name = "c"}
    b.self = {name = "c", self = {}}
    return a, b
  end, false},
  {"one table shared and its two copies", function() return shared_twice(), {{1, 2}, {1, 2}} end, true},
  {"table keys of the same content", function()
    return {[{1}] = "one", [{2}] = "two"}, {[{2}] = "two", [{1}] = "one"}
  end, true},
  {"table keys whose values swapped", function()
    return {[{1}] = "one", [{2}] = "two"}, {[{1}] = "two", [{2}] = "one"}
  end, false},
  {"two alike table keys", function() return {[{1}] = 1, [{1}] = 1}, {[{1}] = 1, [{1}] = 1} end, true},
  {"a table key against a string key", function() return {[{1}] = 1}, {["1"] = 1} end, false},
  {"metatables are not compared", function() return setmetatable({1}, {}), {1} end, true},
  {"no __index is consulted", function()
    return setmetatable({}, {__index = function() return 1 end}), {x = 1}
  end, false},
  {"the same function", function() return print, print end, true},
  {"two functions alike", function() return function() end, function() end end, false},
}

for _, row in ipairs(rows) do
  H.case(row[1], function()
    local a, b = row[2]()
    local same, why = S.same(a, b)
    H.eq(same, row[3], "same")
    H.eq(select(2, S.same(b, a)) == nil, row[3], "the other way round")
    if not same then H.truthy(type(why) == "string" and why:find("^value"), "a reason from the root: " .. tostring(why)) end
  end)
end

H.case("the reason names the path of the first difference", function()
  local _, why = S.same({a = {1, 2}}, {a = {1, 3}})
  H.eq(why, "value[\"a\"][2]: 2 is 3")
  local _, named = S.same({0}, {negative_zero}, "list")
  H.eq(named, "list[1]: 0 is -0")
end)

H.case("assert_same raises the reason", function()
  H.raises("rows: value[1]: 1 is 2", S.assert_same, {1}, {2}, "rows")
  S.assert_same({1}, {1}, "rows")
end)

local words = {
  {0, "00 00 00 00 "},
  {1, "01 00 00 00 "},
  {0x01020304, "04 03 02 01 "},
  {2 ^ 31 + 16, "10 00 00 80 "},
  {2 ^ 32 - 1, "ff ff ff ff "},
}
for _, row in ipairs(words) do
  H.case("u32 of " .. row[1], function()
    H.eq(S.hex(S.u32(row[1])), row[2])
    H.eq(S.read_u32("x" .. S.from_hex(row[2]), 2), row[1])
  end)
end

-- Each row: a number and the bytes both streams write for it.
local numbers = {
  {"one", 1, "00 00 00 00 00 00 f0 3f "},
  {"minus two and a half", -2.5, "00 00 00 00 00 00 04 c0 "},
  {"a tenth", 0.1, "9a 99 99 99 99 99 b9 3f "},
  {"minus zero", negative_zero, "00 00 00 00 00 00 00 80 "},
  {"the least subnormal", 5e-324, "01 00 00 00 00 00 00 00 "},
  {"the largest double", 1.7976931348623157e308, "ff ff ff ff ff ff ef 7f "},
  {"infinity", 1 / 0, "00 00 00 00 00 00 f0 7f "},
  {"minus infinity", -1 / 0, "00 00 00 00 00 00 f0 ff "},
}
for _, row in ipairs(numbers) do
  H.case("double of " .. row[1], function()
    H.eq(S.hex(S.double(row[2])), row[3])
  end)
end

H.case("double of NaN is a NaN", function()
  local bytes = S.double(0 / 0)
  H.eq(S.hex(bytes), "00 00 00 00 00 00 f8 7f ")
  local decoded = require("Tolvane").mar_decode("\142\3" .. bytes)
  H.truthy(decoded ~= decoded, "the bytes decode to a NaN")
end)

H.case("from_hex ignores blanks and is the inverse of hex", function()
  H.eq(S.from_hex("0a 01\n ff"), "\10\1\255")
  H.eq(S.from_hex(S.hex("a\0\255")), "a\0\255")
end)

H.case("nested builds tables around a leaf", function()
  H.eq(S.nested(3, {"leaf"}), {{{"leaf"}}})
  H.eq(S.nested(1), {})
end)

H.case("read_file gives the bytes written, and nil for no file", function()
  local path = os.tmpname()
  S.write_file(path, "a\0\r\nb")
  H.eq(S.read_file(path), "a\0\r\nb")
  os.remove(path)
  H.eq(S.read_file(path), nil)
end)

H.finish("test_support_helpers")
