-- The decoder's fast paths: tables presized from a count of their body's
-- pairs, integer keys stored without pushing them, and mar_clone decoding
-- from the encoder's own buffer. Each must give what the plain path gives:
-- the same pairs, the same length, the same errors on damaged bodies.
local H = require "harness"
local Tolvane = require "Tolvane"
local encode, decode, clone = Tolvane.mar_encode, Tolvane.mar_decode, Tolvane.mar_clone

local u32 = require("test_support").u32
-- Field bytes of a value, without the magic byte; a body; a table.
local function field(v) return encode(v):sub(2) end
local function pairs_of(list)
  local out = {}
  for i = 1, #list, 2 do out[#out + 1] = field(list[i]) .. field(list[i + 1]) end
  return table.concat(out)
end
local function table_of(body) return "\5\2" .. u32(#body) .. body end
local function string_of(body) return "\142" .. table_of(body) end

H.case("integer keys in any order give the same table and length", function()
  local rows = {
    {"in order", {1, "a", 2, "b", 3, "c"}, 3},
    {"reversed", {3, "c", 2, "b", 1, "a"}, 3},
    {"after string keys", {"x", true, 1, "a", "y", false, 2, "b"}, 2},
    {"one repeated", {1, "a", 1, "b", 2, "c"}, 2},
  }
  for _, row in ipairs(rows) do
    local t = decode(string_of(pairs_of(row[2])))
    local expected = {}
    for i = 1, #row[2], 2 do expected[row[2][i]] = row[2][i + 1] end
    H.eq(t, expected, row[1])
    H.eq(#t, row[3], row[1] .. ": length")
  end
end)

-- A run 1, 2, ... broken by a hole goes unpresized: sized for the run, the
-- table would keep the keys after the hole in its hash part and give the
-- run's end as its length. Both interpreters give these constructors the
-- length in the row, and their copies must too, alone and nested.
H.case("lists with a hole keep their length", function()
  local rows = {
    {"{1, 2, nil, 4}", function() return {1, 2, nil, 4} end, 4},
    {"{1, 2, 3, nil, 5, 6, 7, 8}", function() return {1, 2, 3, nil, 5, 6, 7, 8} end, 8},
    {"{1, 2, 3, 4, 5, 6, nil, 8}", function() return {1, 2, 3, 4, 5, 6, nil, 8} end, 8},
  }
  for _, row in ipairs(rows) do
    local t = row[2]()
    H.eq(#t, row[3], row[1] .. ": the constructor")
    H.eq(#decode(encode(t)), row[3], row[1] .. ": mar_decode")
    H.eq(#clone(t), row[3], row[1] .. ": mar_clone")
    H.eq(#decode(encode({t}))[1], row[3], row[1] .. ": nested, mar_decode")
    H.eq(#clone({t})[1], row[3], row[1] .. ": nested, mar_clone")
  end
end)

H.case("bodies over and under the counted size decode whole", function()
  for _, n in ipairs({63, 64, 65, 1000}) do
    local list = {}
    for i = 1, n do list[i] = {i, name = "n" .. i} end
    local t = decode(encode(list))
    H.eq(#t, n, n .. " elements: length")
    H.eq(t, list, n .. " elements")
  end
end)

H.case("keys at the edges of the integer store keep their value and sign", function()
  local zero = 0
  local keys = {0, -1, 0.5, 1.5, 2 ^ 31 - 1, 2 ^ 31, 2 ^ 53, 1 / 0, -1 / 0, -zero}
  for _, k in ipairs(keys) do
    local t = decode(string_of(field(k) .. field(true)))
    local got = next(t)
    local plain = {}
    rawset(plain, k, true)
    local want = next(plain)
    H.eq(got, want, "key " .. tostring(k))
    H.eq(1 / got, 1 / want, "sign of key " .. tostring(k))
    H.eq(next(t, got), nil, "key " .. tostring(k) .. " alone")
  end
end)

H.case("damaged bodies raise the errors of the plain decode", function()
  local nan = field(0 / 0)
  local rows = {
    {"a string running past its body", table_of(field(1) .. "\4" .. u32(10) .. "abc") .. ("\0"):rep(20), "bad code"},
    {"a table running past its body", table_of(field(1) .. "\5\2" .. u32(8) .. "\1") .. ("\0"):rep(20), "bad code"},
    -- A body whose last byte lies just past the enclosing body; and a table
    -- header cut to 4 of its 5 bytes by the end of its body, as a key, as the
    -- value of a string key and of an integer key: the byte the string holds
    -- behind the body must not complete it.
    {"a table one byte past its body", table_of(field(1) .. "\5\2" .. u32(4) .. "\1\1\1") .. "\1" .. ("\0"):rep(20),
     "bad code"},
    {"a table header cut to 4 bytes: key", table_of("\5\2\0\0\0") .. ("\0"):rep(20), "bad code"},
    {"a table header cut to 4 bytes: value", table_of(field("k") .. "\5\2\0\0\0") .. ("\0"):rep(20), "bad code"},
    {"a table header cut to 4 bytes: integer key", table_of(field(1) .. "\5\2\0\0\0") .. ("\0"):rep(20), "bad code"},
    {"a pair cut after its integer key", table_of(field(1)) .. ("\0"):rep(20), "bad code"},
    {"a nil key", table_of("\0" .. field(true)), "table index is nil"},
    {"a NaN key after integer keys", table_of(field(1) .. field(true) .. nan .. field(true)), "table index is NaN"},
    {"tag 9 as a value", table_of(field(1) .. "\9"), "bad code"},
  }
  for _, row in ipairs(rows) do
    local ok, err = pcall(H.raises, row[3], decode, "\142" .. row[2])
    if not ok then error(row[1] .. ": " .. tostring(err), 0) end
  end
end)

H.case("nil values leave their keys out", function()
  local t = decode(string_of(field(1) .. "\0" .. field(2) .. field(true) .. field("k") .. "\8"))
  H.eq(t, {[2] = true}, "pairs")
end)

H.case("mar_clone copies values past the frame's buffer, with constants and errors", function()
  local shared = {"shared"}
  local big = {shared = shared, list = {}}
  for i = 1, 500 do big.list[i] = {i, ("x"):rep(i % 40), i / 3} end
  local c = clone(big, {shared})
  H.truthy(c.shared == shared, "a constant stays itself")
  H.truthy(c.list ~= big.list, "the rest is copied")
  H.eq(c.list, big.list, "copied contents")
  H.eq(clone(7), 7, "a number alone")

  local failing = setmetatable({}, {__persist = function() return function() error("rebuild refused", 0) end end})
  H.raises("rebuild refused", clone, {big.list, failing})
  H.eq(clone({1, 2, 3}), {1, 2, 3}, "a clone after a failed one")
end)

H.finish("marshal_presize")
