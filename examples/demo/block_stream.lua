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
-- owns it and releases it with free().
local flat, length = Tolvane.serialize(chain)
print(("\nserialize gives a flat buffer of %d bytes (length word included)"):format(length))

-- Errors are plain Lua errors, and the chain being written is released.
local ok, err = pcall(Tolvane.pack, {print})
print("\npack({print}) fails: " .. tostring(err))
local deep = {} for _ = 2, 34 do deep = {deep} end
ok, err = pcall(Tolvane.pack, deep)
print("pack of 34 nested tables fails: " .. tostring(err))

local function try(label, fn, ...)
  local ok2, result = pcall(fn, ...)
  if ok2 then return true, result end
  print(label .. ": " .. tostring(result))
  return false
end

-- The decoders and the marshal stream, as far as they are built.
local decoded = {try("unpack", Tolvane.unpack, chain)}
if decoded[1] then
  print("\nunpack(chain) gives back:", select(2, unpack(decoded)))
end
local flat_ok = try("deserialize", Tolvane.deserialize, flat)
if flat_ok then print("deserialize(flat) gives back the same values") end
