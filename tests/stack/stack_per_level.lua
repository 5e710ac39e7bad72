-- The C stack one call of each function takes per level of the value it
-- walks, measured by the host (tests/soak/lua_host.cpp) that paints the
-- stack: the bytes used for a value `high` levels deep minus those for `low`
-- levels, divided by the difference. A measurement, not a test.
--   lua_host stack_per_level.lua
local Tolvane = require "Tolvane"
assert(host and host.stack_used, "run this under tests/soak/lua_host.cpp")

local deep = require("test_support").nested

local function used(f, ...)
  f(...)   -- first call outside the measurement: lazy set-up of the runtime
  local best
  for _ = 1, 3 do
    local n = host.stack_used(f, ...)
    if not best or n < best then best = n end
  end
  return best
end

local measures = {
  {"mar_encode", 10, 250, function(d)
    local v = deep(d)
    return used(Tolvane.mar_encode, v)
  end},
  {"mar_decode", 10, 250, function(d)
    local s = Tolvane.mar_encode(deep(d))
    return used(Tolvane.mar_decode, s)
  end},
  {"mar_clone", 10, 250, function(d)
    local v = deep(d)
    return used(Tolvane.mar_clone, v)
  end},
  {"pack", 2, 32, function(d)
    local v, chains = deep(d), {}
    local n = used(function() chains[#chains + 1] = Tolvane.pack(v) end)
    for _, chain in ipairs(chains) do Tolvane.unpack(chain) end
    return n
  end},
  {"unpack", 2, 32, function(d)
    -- A fresh chain for every call: unpack consumes it.
    local v, chains = deep(d), {}
    for i = 1, 4 do chains[i] = Tolvane.pack(v) end
    return used(function() Tolvane.unpack(table.remove(chains)) end)
  end},
  {"deserialize", 2, 32, function(d)
    local chain = Tolvane.pack(deep(d))
    local flat = Tolvane.serialize(chain)
    Tolvane.unpack(chain)
    local n = used(Tolvane.deserialize, flat)
    host.free(flat)
    return n
  end},
}

local interpreter = type(jit) == "table" and jit.version or _VERSION
print("| function (" .. interpreter .. ") | levels | C stack bytes | levels | C stack bytes | bytes per level |")
print("|---|---:|---:|---:|---:|---:|")
for _, m in ipairs(measures) do
  local name, low, high, measure = m[1], m[2], m[3], m[4]
  local a, b = measure(low), measure(high)
  print(string.format("| %s | %d | %d | %d | %d | %.0f |", name, low, a, high, b, (b - a) / (high - low)))
end
