-- Every block stream function raises its errors as luaL_error would from the
-- function itself: the whole message with the calling line in front, unpack
-- (which decodes under a protected call of its own) included.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"

local source = debug.getinfo(1, "S").short_src

-- A chain of more top-level values than the Lua stack of a C function can
-- hold: the decoders raise from deep inside, unpack from its inner call.
local function overfull()
  local chain = Tolvane.pack()
  for _ = 1, 8001 do Tolvane.append(chain, true) end
  return chain
end
local stack_refused = "stack overflow (cannot grow the Lua stack to deserialize)"

-- The flat buffer of such a chain; the chain is let go (unpack frees it even
-- when it refuses it) and the buffer is freed at the end.
local flats = {}
local function overfull_flat()
  local chain = overfull()
  local flat = Tolvane.serialize(chain)
  pcall(Tolvane.unpack, chain)
  flats[#flats + 1] = flat
  return flat
end

-- Each row: the function, a call of it written on one line, the message.
local rows = {
  {"pack", function() local _ = Tolvane.pack(print) end, "Unsupport type function to serialize"},
  {"append", function() local _ = Tolvane.append(Tolvane.pack(), {{}, coroutine.create(function() end)}) end,
   "Unsupport type thread to serialize"},
  {"serialize", function() local _ = Tolvane.serialize(nil) end, "dump null pointer"},
  {"dump", function() Tolvane.dump(42) end, "dump null pointer"},
  {"unpack", function() local _ = Tolvane.unpack() end, "Need a block to unpack"},
  {"unpack of an overfull chain", function() local c = overfull() local _ = Tolvane.unpack(c) end, stack_refused},
  {"deserialize", function() local _ = Tolvane.deserialize(false) end, "deserialize null pointer"},
  {"deserialize of an overfull buffer", function() local f = overfull_flat() Tolvane.deserialize(f) end,
   stack_refused},
}

for _, row in ipairs(rows) do
  H.case(row[1] .. " names the calling line", function()
    local line = debug.getinfo(row[2], "S").linedefined
    local ok, err = pcall(row[2])
    H.eq(ok, false, "raises")
    H.eq(err, source .. ":" .. line .. ": " .. row[3])
  end)
end

-- Only a light userdata is a handle. A full userdata (a FILE of the io
-- library, a proxy) holds an object of the interpreter's, which a function
-- that took it for a chain would write into, free or read past.
local full_userdata = {
  {"io.stdout", io.stdout},
  {"newproxy()", newproxy()},
  {"newproxy(true)", newproxy(true)},
}
for _, u in ipairs(full_userdata) do
  local name, value = u[1], u[2]
  local refusals = {
    {"pack", Tolvane.pack, "Unsupport type userdata to serialize"},
    {"serialize", Tolvane.serialize, "dump null pointer"},
    {"dump", Tolvane.dump, "dump null pointer"},
    {"unpack", Tolvane.unpack, "Need a block to unpack"},
    {"deserialize", Tolvane.deserialize, "deserialize null pointer"},
  }
  for _, row in ipairs(refusals) do
    H.case(row[1] .. "(" .. name .. ") is refused as a handle", function()
      H.raises(row[3], row[2], value)
    end)
  end
  H.case("append(" .. name .. ", ...) starts a new chain and leaves it alone", function()
    local chain = Tolvane.append(value, "x", 2)
    H.eq(type(chain), "userdata")
    H.truthy(chain ~= value, "a new handle")
    H.eq({Tolvane.unpack(chain)}, {"x", 2})
  end)
end
-- The file object written into by a mistaken append still works.
io.stdout:write("")

H.case("a call straight from pcall has no line to name", function()
  -- luaL_error names the C function pcall, which has no position.
  local ok, err = pcall(Tolvane.unpack)
  H.eq(ok, false)
  H.eq(err, "Need a block to unpack")
  ok, err = pcall(Tolvane.unpack, overfull())
  H.eq(ok, false)
  H.eq(err, stack_refused)
end)

for _, flat in ipairs(flats) do S.free_flat(flat) end
H.finish("block_errors")
