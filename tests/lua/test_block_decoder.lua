-- What a script sees of unpack and deserialize: every value back, in order,
-- through both decoders, and the exact errors.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"

-- Both roads back from pack(...): the results as a list {n = count, ...}.
local function through_unpack(...)
  return {n = select("#", ...), ...}
end
local function both_roads(...)
  local chain = Tolvane.pack(...)
  local flat = Tolvane.serialize(chain)
  local flat_results = {n = select("#", Tolvane.deserialize(flat)), Tolvane.deserialize(flat)}
  S.free_flat(flat)
  return through_unpack(Tolvane.unpack(chain)), flat_results
end

local function list(n)
  local t = {}
  for i = 1, n do t[i] = i * 3 end
  return t
end

local function nest(levels, inner)
  local t = inner or {}
  for i = 2, levels do t = {t, level = i} end
  return t
end

-- Each row: a name and a function giving the values to pass through.
local round_trips = {
  {"nothing", function() end},
  {"nil, false, true", function() return nil, false, true end},
  {"trailing nils", function() return 1, nil, nil end},
  {"integer widths", function() return 0, 1, 255, 256, 65535, 65536, -1, -255, -65536, -2147483648, 2147483647 end},
  {"doubles", function() return 0.5, -0.25, 2147483648, -2147483649, 1e300, 1 / 0, -1 / 0, 2 ^ 53 end},
  {"NaN", function() return 0 / 0 end},
  {"string lengths 0, 1, 31, 32", function() return "", "a", string.rep("b", 31), string.rep("c", 32) end},
  {"string lengths 65535, 65536", function() return string.rep("d", 65535), string.rep("e", 65536) end},
  {"binary string", function() return "\0\1\2\255\0" end},
  {"array counts 30, 31, 300", function() return list(30), list(31), list(300) end},
  {"array and hash parts", function()
     return {1, 2, 3, x = "y", [0] = 0, [-1] = "m", [0.5] = "h", ["1"] = "s", [true] = false} end},
  {"holes", function() return {1, nil, 3, n = 3} end},
  {"nested hash parts", function() return {a = {b = {c = {d = "deep"}}}, list = {{1}, {2, {3}}}} end},
  {"33 levels of nesting", function() return nest(33) end},
  {"33 levels with a value in the 32nd", function() return nest(32, {"innermost"}) end},
  {"many values", function() return unpack(list(200)) end},
}

for _, row in ipairs(round_trips) do
  H.case("round trip: " .. row[1], function()
    local expected = {n = select("#", row[2]()), row[2]()}
    local from_chain, from_flat = both_roads(row[2]())
    H.eq(from_chain, expected, "unpack")
    H.eq(from_flat, expected, "deserialize")
  end)
end

H.case("negative zero comes back as zero", function()
  -- Computed at run time: Lua 5.1 shares the constants 0 and -0.
  local zero = 0
  local negative_zero = -zero
  H.truthy(1 / negative_zero == -math.huge, "a negative zero goes in")
  local z = Tolvane.unpack(Tolvane.pack(negative_zero))
  H.eq(1 / z, math.huge)
end)

H.case("integers come back exactly, 0.5 as a double", function()
  local a, b, c, d = Tolvane.unpack(Tolvane.pack(-2147483648, 2147483647, 65536, 0.5))
  H.truthy(a == -2147483648 and b == 2147483647 and c == 65536 and d == 0.5)
end)

H.case("a table used as a key comes back as a key", function()
  local t = Tolvane.unpack(Tolvane.pack({[{1, 2}] = "pair"}))
  local k, v = next(t)
  H.eq(k, {1, 2}, "key")
  H.eq(v, "pair", "value")
  H.eq(next(t, k), nil, "one pair")
end)

H.case("the same table twice comes back as two tables", function()
  local shared = {1}
  local t = Tolvane.unpack(Tolvane.pack({shared, shared}))
  H.eq(t, {{1}, {1}})
  H.truthy(t[1] ~= t[2], "copied by content")
end)

H.case("append then unpack gives the earlier values first", function()
  local chain = Tolvane.pack(1, "two")
  Tolvane.append(chain, {3})
  Tolvane.append(chain, nil, 5)
  H.eq(through_unpack(Tolvane.unpack(chain)), {n = 5, 1, "two", {3}, nil, 5})
end)

H.case("unpack ignores extra arguments", function()
  local chain = Tolvane.pack("only")
  H.eq(through_unpack(Tolvane.unpack(chain, "x", 2, {})), {n = 1, "only"})
end)

H.case("serialize leaves the chain usable and a flat buffer decodes again", function()
  local chain = Tolvane.pack({k = "v"}, 7)
  local flat = Tolvane.serialize(chain)
  local expected = {n = 2, {k = "v"}, 7}
  H.eq(through_unpack(Tolvane.deserialize(flat)), expected, "first deserialize")
  H.eq(through_unpack(Tolvane.deserialize(flat, "ignored")), expected, "second deserialize")
  S.free_flat(flat)
  H.eq(through_unpack(Tolvane.unpack(chain)), expected, "unpack after serialize")
end)

-- Top-level values take one stack slot each; the runtime lets a C function
-- hold 8000 (LUAI_MAXCSTACK, the same in LuaJIT).
local function chain_of(count)
  local chain = Tolvane.pack()
  for i = 1, count do Tolvane.append(chain, i % 7) end
  return chain
end

local stack_refused = "stack overflow (cannot grow the Lua stack to deserialize)"

for _, count in ipairs({6000, 8000}) do
  H.case(count .. " top-level values decode", function()
    local chain = chain_of(count)
    local flat = Tolvane.serialize(chain)
    local n = select("#", Tolvane.deserialize(flat))
    S.free_flat(flat)
    H.eq(n, count, "deserialize")
    local results = {Tolvane.unpack(chain)}
    H.eq(#results, count, "unpack")
    H.eq(results[count], count % 7, "last value")
  end)
end

for _, count in ipairs({8001, 10000}) do
  H.case(count .. " top-level values are refused with a clear error", function()
    local chain = chain_of(count)
    local flat = Tolvane.serialize(chain)
    H.raises(stack_refused, Tolvane.deserialize, flat)
    S.free_flat(flat)
    H.raises(stack_refused, Tolvane.unpack, chain)
    -- The runtime is fine afterwards.
    H.eq(select("#", Tolvane.unpack(Tolvane.pack(1, 2))), 2)
  end)
end

-- The key cache takes 32 stack slots beside the values, so it is set up only
-- where the deepest table would still find its room beside them: near the
-- limit, a table decodes as it would without a cache. This one is 32 levels
-- deep, each holding two array values and its inner table under a key, the
-- innermost a string of 5000 bytes, so that the cache would be on, and it
-- takes more slots than the cache leaves behind about 7900 values.
for _, count in ipairs({7900, 7910}) do
  H.case(count .. " values and a deep table with a long string decode whole", function()
    local deep = {leaf = string.rep("s", 5000)}
    for _ = 2, 32 do deep = {1, 2, x = deep} end
    local chain = Tolvane.append(chain_of(count), deep)
    local flat = Tolvane.serialize(chain)
    local from_flat = {n = select("#", Tolvane.deserialize(flat)), (select(count + 1, Tolvane.deserialize(flat)))}
    S.free_flat(flat)
    local from_chain = {Tolvane.unpack(chain)}
    H.eq(from_flat.n, count + 1, "deserialize: values")
    H.eq(from_flat[1], deep, "deserialize: the table")
    H.eq(#from_chain, count + 1, "unpack: values")
    H.eq(from_chain[count + 1], deep, "unpack: the table")
  end)
end

-- Filled in place, a table takes at most two slots a level (the table and a
-- pending key) and one for the value being read: N values and a table D
-- levels deep decode when N + 2 D + 1 <= 8000. A small table is gathered on
-- the stack, 16 slots and more a level, only where the levels below it keep
-- that room: gathered near the limit, {1, ..., 15, x = inner} once left its
-- inner levels too little at 7740 values, and at every count from 7824 on.
local function nested_under_x(levels, array)
  local t = {leaf = "s"}
  for _ = 2, levels do
    local outer = {}
    for i = 1, array do outer[i] = i end
    outer.x = t
    t = outer
  end
  return t
end
local near_the_limit = {
  {"{1, ..., 15, x = inner}, 32 levels", nested_under_x(32, 15), {7740, 7824, 7900, 7935}},
  {"{x = inner}, 32 levels", nested_under_x(32, 0), {7935}},
}
for _, row in ipairs(near_the_limit) do
  H.case(row[1] .. " decodes behind as many values as its in-place slots allow", function()
    for _, count in ipairs(row[3]) do
      local chain = Tolvane.append(chain_of(count), row[2])
      local flat = Tolvane.serialize(chain)
      local from_flat = select(count + 1, Tolvane.deserialize(flat))
      S.free_flat(flat)
      H.eq(from_flat, row[2], count .. " values: deserialize")
      H.eq(select(count + 1, Tolvane.unpack(chain)), row[2], count .. " values: unpack")
    end
  end)
end

local argument_errors = {
  {"unpack()", function() return Tolvane.unpack() end, "Need a block to unpack"},
  {"unpack(nil)", function() return Tolvane.unpack(nil) end, "Need a block to unpack"},
  {"unpack(5)", function() return Tolvane.unpack(5) end, "Need a block to unpack"},
  {"unpack('chain')", function() return Tolvane.unpack("chain") end, "Need a block to unpack"},
  {"deserialize()", function() return Tolvane.deserialize() end, "deserialize null pointer"},
  {"deserialize(nil)", function() return Tolvane.deserialize(nil) end, "deserialize null pointer"},
  {"deserialize(5)", function() return Tolvane.deserialize(5) end, "deserialize null pointer"},
  {"deserialize('flat')", function() return Tolvane.deserialize("flat") end, "deserialize null pointer"},
}
for _, row in ipairs(argument_errors) do
  H.case("error: " .. row[1], function() H.raises(row[3], row[2]) end)
end

-- In a flat buffer a small table whose pairs are scalars is made before its
-- pairs are read, their count taken ahead; a chain read in place gathers
-- it and makes it at its end. Both give the same table, to the order that
-- `next` gives, which follows the size its hash part was made with: tables
-- of 0 to 17 pairs (16 is the most counted ahead), behind array values, with
-- number keys, booleans and long strings, then a run of tables that hold a
-- table (after which only some tables are counted) and more of the first
-- kind behind it.
H.case("a table counted ahead is the table gathered, to the order of next", function()
  local function scalars(n, array)
    local t = {}
    for i = 1, array do t[i] = i end
    for i = 1, n do t["k" .. i] = i % 3 == 0 and string.rep("v", 40 + i) or i end
    if n > 2 then t[0.5], t[true], t[-7] = "half", false, n end
    return t
  end
  local rows = {}
  for _, array in ipairs({0, 1, 3, 16}) do
    for n = 0, 17 do rows[#rows + 1] = scalars(n, array) end
  end
  for i = 1, 40 do rows[#rows + 1] = {id = i, name = "r" .. i, tags = {"a", "b"}} end
  for n = 1, 17 do rows[#rows + 1] = scalars(n, 2) end
  local function order(t)
    local keys = {}
    local k = next(t)
    while k ~= nil do
      keys[#keys + 1] = tostring(k)
      k = next(t, k)
    end
    return table.concat(keys, " ")
  end
  local chain = Tolvane.pack(rows)
  local flat, length = Tolvane.serialize(chain)
  H.truthy(length > 4 * 128, "a chain read in place: " .. length)
  local from_flat = Tolvane.deserialize(flat)
  S.free_flat(flat)
  local from_chain = Tolvane.unpack(chain)
  H.eq(from_flat, rows, "from a flat buffer")
  H.eq(from_chain, rows, "from a chain")
  for i = 1, #rows do H.eq(order(from_flat[i]), order(from_chain[i]), "the order of row " .. i) end
end)

H.finish("block_decoder")
