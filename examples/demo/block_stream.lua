-- The block stream part of the demo.
local Tolvane = ...

-- The block stream: values go into a chain of 128-byte native blocks.
local chain = Tolvane.pack(nil, true, 42, -1, 1.5, "hello", {10, 20, 30, name = "demo"})
print("\npack(nil, true, 42, -1, 1.5, 'hello', {10, 20, 30, name = 'demo'}) gives:")
Tolvane.dump(chain)

-- append adds values behind the ones already in the chain; the handle stays.
Tolvane.append(chain, "more", 65536)
print("\nafter append(chain, 'more', 65536):")
Tolvane.dump(chain)

-- serialize copies the chain into one flat buffer for the host; the host
-- owns it and releases it with free(). This script has no host, so the
-- buffer stays allocated until the process ends: no Lua code can free it.
local flat, length = Tolvane.serialize(chain)
print(("\nserialize gives a flat buffer of %d bytes (length word included)"):format(length))

-- Errors are plain Lua errors, and the chain being written is released.
local ok, err = pcall(Tolvane.pack, {print})
print("\npack({print}) fails: " .. tostring(err))
local deep = {} for _ = 2, 34 do deep = {deep} end
ok, err = pcall(Tolvane.pack, deep)
print("pack of 34 nested tables fails: " .. tostring(err))

-- A value as Lua source, tables with their keys sorted, to show what came back.
local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  local parts, keys = {}, {}
  for i = 1, #v do parts[i] = show(v[i]) end
  for k in pairs(v) do
    if not (type(k) == "number" and k >= 1 and k <= #v and k % 1 == 0) then keys[#keys + 1] = k end
  end
  table.sort(keys, function(a, b)
    if type(a) == type(b) and type(a) ~= "table" then return a < b end
    return type(a) < type(b)
  end)
  for _, k in ipairs(keys) do
    local key = type(k) == "string" and k or "[" .. show(k) .. "]"
    parts[#parts + 1] = key .. " = " .. show(v[k])
  end
  return "{" .. table.concat(parts, ", ") .. "}"
end

local function show_all(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = show((select(i, ...))) end
  return table.concat(parts, ", ")
end

-- deserialize reads the flat buffer and leaves it as it was: it decodes again.
print("\ndeserialize(flat) gives back:\n  " .. show_all(Tolvane.deserialize(flat)))
print(("and again: %d values"):format(select("#", Tolvane.deserialize(flat))))

-- unpack decodes the chain and consumes it: every block is freed, and the
-- handle must not be used again.
print("\nunpack(chain) gives back the same values and frees the chain:\n  " .. show_all(Tolvane.unpack(chain)))

-- Bad handles get clear errors.
print("\nunpack(42) fails: " .. select(2, pcall(Tolvane.unpack, 42)))
print("deserialize(nil) fails: " .. select(2, pcall(Tolvane.deserialize, nil)))
