-- mar_encode's cost per value when the same values sit 1 or 200 tables deep.
-- The encoder writes every body in place behind its size field, so a byte is
-- copied once whatever its depth and the ratio stays near 1; a writer that
-- built each body in a buffer of its own would copy a byte once per level.
-- Usage: <lua> bench/marshal_depth.lua [values=N] [rounds=N] [max_ratio=X]
-- With max_ratio the script fails when the ratio is above it.
local Tolvane = require "Tolvane"

local opt = {}
for _, a in ipairs(arg) do
  local k, v = a:match("^([%w_]+)=(.*)$")
  if not k then error("bad argument " .. a .. " (expected key=value)") end
  opt[k] = tonumber(v)
end
local DEPTH = 200
local per_level = math.floor((opt.values or 200000) / DEPTH)
local values = per_level * DEPTH
local rounds = opt.rounds or 11

local function value(i)
  if i % 2 == 0 then return i + 0.25 end
  return string.format("value %08d", i)
end

-- One table of all the values.
local flat = {}
for i = 1, values do flat[i] = value(i) end

-- The same values spread over a chain of 200 tables, the next level under
-- key 0, per_level values in each.
local deep = {}
local level = deep
for d = 1, DEPTH do
  for j = 1, per_level do level[j] = value((d - 1) * per_level + j) end
  if d < DEPTH then
    level[0] = {}
    level = level[0]
  end
end

local function time(v)
  collectgarbage()
  collectgarbage("stop")
  local t0 = os.clock()
  local s = Tolvane.mar_encode(v)
  local t = os.clock() - t0
  collectgarbage("restart")
  assert(#s > values)
  return t
end

-- The two shapes take turns, so that a busy machine slows both alike; the
-- best round of each counts.
local t1, t200 = math.huge, math.huge
for _ = 1, rounds do
  t1 = math.min(t1, time(flat))
  t200 = math.min(t200, time(deep))
end
local ns1, ns200 = t1 / values * 1e9, t200 / values * 1e9
local ratio = t200 / t1
local interpreter = type(jit) == "table" and jit.version or _VERSION
print(string.format("%s: %d values, best of %d", interpreter, values, rounds))
print(string.format("1 deep %.1f ns/value, %d deep %.1f ns/value, ratio %.2f", ns1, DEPTH, ns200, ratio))
if opt.max_ratio and ratio > opt.max_ratio then
  io.stderr:write(string.format("ratio %.2f is above %.2f\n", ratio, opt.max_ratio))
  os.exit(1)
end
