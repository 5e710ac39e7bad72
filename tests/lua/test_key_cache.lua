-- Both streams' decoders keep repeated short keys in a cache of the call,
-- with one policy: keys fall in a few classes by their length and their
-- first, middle and last bytes, the last key of each class is kept, and a
-- key is taken from the cache only when it matches it byte for byte. Each
-- row runs through all four decoders; unpack, deserialize and mar_decode
-- read its keys through their caches (the values are long enough to set one
-- up), mar_clone, whose buffer holds no key bytes, reads them without one,
-- and must agree.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"

-- The stream bytes from which each decoder sets up its cache.
local CACHE_FROM = 4096

local function list(...) return {n = select("#", ...), ...} end

-- Block stream: the values in one chain, one after another, so that each
-- top-level table starts the cache afresh. Marshal: one string per value.
local decoders = {
  {"unpack", function(values)
     local chain = Tolvane.pack(unpack(values, 1, values.n))
     local flat, length = Tolvane.serialize(chain)
     S.free_flat(flat)
     H.truthy(length >= CACHE_FROM, "a stream long enough for the cache: " .. length)
     return list(Tolvane.unpack(chain))
   end},
  {"deserialize", function(values)
     local chain = Tolvane.pack(unpack(values, 1, values.n))
     local flat = Tolvane.serialize(chain)
     Tolvane.unpack(chain)
     local out = list(Tolvane.deserialize(flat))
     S.free_flat(flat)
     return out
   end},
  {"mar_decode", function(values)
     local out = {n = values.n}
     for i = 1, values.n do
       local s = Tolvane.mar_encode(values[i])
       H.truthy(#s >= CACHE_FROM, "a string long enough for the cache: " .. #s)
       out[i] = Tolvane.mar_decode(s)
     end
     return out
   end},
  {"mar_clone", function(values)
     local out = {n = values.n}
     for i = 1, values.n do out[i] = Tolvane.mar_clone(values[i]) end
     return out
   end},
}

local function rows_of(count, row)
  local rows = {}
  for i = 1, count do rows[i] = row(i) end
  return rows
end

-- The longest key each cache takes, 31 bytes in the block stream (its
-- longest short string) and 32 in the marshal stream, beside keys a byte
-- shorter and a byte longer.
local function k(n) return string.rep("k", n) end

-- Each row: a name and a function giving the top-level values. The second
-- value of the first row has the keys of the first: a cache that a
-- top-level table did not start afresh would hand it keys of the one before.
local function keys_of_one_class(sign)
  return rows_of(300, function(i)
    return {aXbcd = sign * i, aYbcd = -sign * i, ["a\0bcd"] = i * 2, [k(30)] = "30", [k(31)] = "31",
            [k(32)] = "32", [k(33)] = "33", k = {aXbcd = sign > 0}}
  end)
end
local cases = {
  {"keys of one class told apart byte by byte, the longest cached beside a byte more or less", function()
     return keys_of_one_class(1), keys_of_one_class(-1)
   end},
  -- Keys are compared a word at a time: two keys of one class that differ in
  -- a single byte, whichever word that byte falls in, are two keys.
  {"keys of one class that differ in one byte of any word", function()
     local rows = {}
     for n = 3, 32 do
       local base = string.rep("a", n)
       for j = 2, n - 1 do
         if j ~= math.floor(n / 2) + 1 then
           local other = base:sub(1, j - 1) .. "b" .. base:sub(j + 1)
           rows[#rows + 1] = {[base] = 1, [other] = 2, again = {[other] = 3, [base] = 4}}
         end
       end
     end
     return rows
   end},
  -- A key's class is made of its first and last bytes among others, so
  -- keys that differ in one of those are mostly of two classes; of 64 such
  -- keys of one length some must share a class, and a compare that skipped
  -- that byte would take one for another.
  {"keys that differ only in their first or their last byte", function()
     local rows = {}
     for _, n in ipairs({1, 2, 5, 8, 9, 16, 17, 31, 32}) do
       local first, last = {}, {}
       for c = 1, 64 do
         first[string.char(c + 32) .. string.rep("m", n - 1)] = c
         last[string.rep("m", n - 1) .. string.char(c + 32)] = -c
       end
       rows[#rows + 1] = first
       rows[#rows + 1] = last
     end
     return rows
   end},
  -- An empty entry of a cache has length 0: the empty key is never looked
  -- up in it, and comes back as itself whatever value follows it.
  {"the empty key among cached keys", function()
     return rows_of(300, function(i)
       return {[""] = i % 2 == 0 and i or "v" .. i, a = i, inner = {[""] = {[""] = true}}}
     end)
   end},
}

for _, case in ipairs(cases) do
  for _, decoder in ipairs(decoders) do
    H.case(case[1] .. ": " .. decoder[1], function()
      local values = list(case[2]())
      H.eq(decoder[2](values), values)
    end)
  end
end

H.finish("test_key_cache")
