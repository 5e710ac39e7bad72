-- The Lua side of bench/scaling: the two message shapes, and what a state
-- does to make one message and to take one apart.
local T = require "Tolvane"
local W = {}

local shapes = {}

-- A small record, as a message of a game or a protocol would carry it.
function shapes.record()
  return {id = 4711, kind = "move", x = -1203, y = 77.25, live = true, tag = "unit-7"}
end

-- About a kilobyte, shaped like a JSON document: a list of objects with
-- string, number and boolean fields and a nested list.
function shapes.document()
  local items = {}
  for i = 1, 15 do
    items[i] = {name = "item-" .. i, price = i * 101.25, stock = i * 7, tags = {"red", "large"},
                active = i % 2 == 0}
  end
  return {version = 3, id = 123456, items = items, note = "a note of forty bytes, more or less......"}
end

-- make() returns the handle to send and, for a flat buffer, the chain it was
-- copied from (the maker frees it); take(handle) decodes one.
function W.setup(shape, transport)
  local message = assert(shapes[shape], "no such shape")()
  local pack, serialize, unpack, deserialize = T.pack, T.serialize, T.unpack, T.deserialize
  if transport == "chain" then
    return function() return pack(message), nil end, function(chain) unpack(chain) end
  end
  assert(transport == "flat", "no such transport")
  return function()
    local chain = pack(message)
    return (serialize(chain)), chain
  end, function(flat) deserialize(flat) end
end

-- The stream bytes of one message, length word included.
function W.size(shape)
  local chain = T.pack(shapes[shape]())
  local _, n = T.serialize(chain)
  T.unpack(chain)
  return n
end

-- The blocks of a chain of it: pack fills each block's 128 bytes before it
-- opens the next.
function W.blocks(shape) return math.ceil(W.size(shape) / 128) end

return W
