-- The checks of the block stream fuzz targets (fuzz_unpack, fuzz_deserialize),
-- compiled into the fuzz support library: support/fuzz_host.cpp runs this
-- chunk in every fresh state, with the table of tests/support's
-- test_support.lua as its argument, and calls its functions with the decoded
-- input. Outcomes are compared with test_support's one deep equality (table
-- keys by content, NaN equal to NaN, -0 apart from 0).
local S = ...
local Tolvane = Tolvane
local same, type, pairs, select, pcall, unpack, tostring = S.same, type, pairs, select, pcall, unpack, tostring
local fuzz = {}

local decode_errors = {
  "^Invalid serialize stream %d+ %(line:%d+%)$",
  "^serialize stream nested too deep %(limit is %d+ levels%)$",
  "^stack overflow %(cannot grow the Lua stack to deserialize%)$",
  "^table index is NaN$",
}

local function results(...)
  return {n = select("#", ...), ...}
end

-- What decoding the re-encoded values gives: the encoder writes -0 as the
-- integer 0.
local function as_reencoded(v)
  if v == 0 then return 0 end
  if type(v) ~= "table" then return v end
  local t = {}
  for k, x in pairs(v) do t[as_reencoded(k)] = as_reencoded(x) end
  return t
end

local function expected_error(message)
  for _, pattern in ipairs(decode_errors) do
    if type(message) == "string" and message:find(pattern) then return true end
  end
  return false
end

-- Whatever decodes must encode again and decode to an equal outcome.
local function recode(values)
  local ok, chain = pcall(Tolvane.pack, unpack(values, 1, values.n))
  if not ok then
    -- The decoder accepts deeper nesting than the encoder writes.
    assert(chain == "serialize can't pack too depth table", "pack refused decoded values: " .. tostring(chain))
    return
  end
  local again = results(pcall(Tolvane.unpack, chain))
  assert(again[1], "re-encoded values do not decode: " .. tostring(again[2]))
  local same_again, why = same(results(select(2, unpack(again, 1, again.n))), as_reencoded(values))
  assert(same_again, "re-encoded values differ: " .. tostring(why))
end

local function check(name, ok, ...)
  if not ok then
    assert(expected_error((...)), name .. " raised an unexpected error: " .. tostring((...)))
    return false, (...)
  end
  local values = results(...)
  recode(values)
  return true, values
end

function fuzz.deserialize(flat)
  check("deserialize", pcall(Tolvane.deserialize, flat))
end

-- Both decoders read the same stream: they must agree on the outcome, the
-- error message included.
function fuzz.unpack(chain, flat)
  local chain_ok, chain_out = check("unpack", pcall(Tolvane.unpack, chain))
  local flat_ok, flat_out = check("deserialize", pcall(Tolvane.deserialize, flat))
  local agree, why = same(chain_out, flat_out)
  assert(chain_ok == flat_ok and agree,
         "unpack and deserialize disagree: " .. tostring(why or chain_ok) .. "\n" .. tostring(chain_out) .. "\n" ..
         tostring(flat_out))
end

return fuzz
