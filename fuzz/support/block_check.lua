-- The checks of the block stream fuzz targets (fuzz_unpack, fuzz_deserialize),
-- compiled into the fuzz support library: support/fuzz_host.cpp runs this
-- chunk in every fresh state and calls its functions with the decoded input.
-- Outcomes are compared through a canonical text: tables by their sorted
-- pairs (a table used as a key compares by content), NaN equal to NaN, and
-- 0 equal to -0, which the encoder writes as 0.
local Tolvane = Tolvane
local fuzz = {}

local decode_errors = {
  "^Invalid serialize stream %d+ %(line:%d+%)$",
  "^serialize stream nested too deep %(limit is %d+ levels%)$",
  "^stack overflow %(cannot grow the Lua stack to deserialize%)$",
  "^table index is NaN$",
}

local function canon(v)
  local t = type(v)
  if t == "number" then
    if v ~= v then return "N" end
    if v == 0 then return "0" end
    return string.format("%.17g", v)
  elseif t == "string" then
    return "s" .. #v .. ":" .. v
  elseif t == "table" then
    local parts = {}
    for k, x in pairs(v) do parts[#parts + 1] = canon(k) .. "=" .. canon(x) end
    table.sort(parts)
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return tostring(v)
end

local function canon_results(ok, ...)
  if not ok then return false, (...) end
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = canon((select(i, ...))) end
  return true, table.concat(parts, " ")
end

local function expected_error(message)
  for _, pattern in ipairs(decode_errors) do
    if type(message) == "string" and message:find(pattern) then return true end
  end
  return false
end

-- Whatever decodes must encode again and decode to an equal outcome.
local function recode(text, ...)
  local ok, chain = pcall(Tolvane.pack, ...)
  if not ok then
    -- The decoder accepts deeper nesting than the encoder writes.
    assert(chain == "serialize can't pack too depth table", "pack refused decoded values: " .. tostring(chain))
    return
  end
  local again_ok, again = canon_results(pcall(Tolvane.unpack, chain))
  assert(again_ok, "re-encoded values do not decode: " .. tostring(again))
  assert(again == text, "re-encoded values differ:\n" .. text .. "\n" .. again)
end

local function check(name, ok, ...)
  if not ok then
    assert(expected_error((...)), name .. " raised an unexpected error: " .. tostring((...)))
    return false, (...)
  end
  local _, text = canon_results(true, ...)
  recode(text, ...)
  return true, text
end

function fuzz.deserialize(flat)
  check("deserialize", pcall(Tolvane.deserialize, flat))
end

-- Both decoders read the same stream: they must agree on the outcome, the
-- error message included.
function fuzz.unpack(chain, flat)
  local chain_ok, chain_text = check("unpack", pcall(Tolvane.unpack, chain))
  local flat_ok, flat_text = check("deserialize", pcall(Tolvane.deserialize, flat))
  assert(chain_ok == flat_ok and chain_text == flat_text,
         "unpack and deserialize disagree:\n" .. tostring(chain_text) .. "\n" .. tostring(flat_text))
end

return fuzz
