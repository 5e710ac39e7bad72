-- The marshal stream part of the demo: a whole object graph in one string.
local Tolvane = ...

local function hex(s, limit)
  local out = s:sub(1, limit):gsub(".", function(c) return string.format("%02x ", c:byte()) end)
  return out .. (#s > limit and "..." or "")
end

-- A graph with a cycle, a shared part, a closure and a persisted object.
local Point = {}
Point.__index = Point
function Point.new(x, y) return setmetatable({x = x, y = y}, Point) end
function Point:length() return math.sqrt(self.x * self.x + self.y * self.y) end
-- The hook returns the closure that rebuilds the object; only the closure
-- (and what it refers to) is written, not the object's own fields.
Point.__persist = function(p)
  local x, y = p.x, p.y
  return function() return Point.new(x, y) end
end

local shared = {"shared"}
local counter = 0
local graph = {
  name = "graph",
  origin = Point.new(3, 4),
  left = shared,
  right = shared,
  count = function() counter = counter + 1 return counter end,
}
graph.self = graph

local copy = Tolvane.mar_clone(graph)
print("mar_clone of a graph with a cycle, a shared table, a closure and a persisted point:")
print("  copy ~= graph:               " .. tostring(copy ~= graph))
print("  copy.self == copy:           " .. tostring(copy.self == copy))
print("  copy.left == copy.right:     " .. tostring(copy.left == copy.right) .. " (one table, as before)")
print("  copy.left ~= shared:         " .. tostring(copy.left ~= shared))
print("  copy.count(), copy.count():  " .. copy.count() .. ", " .. copy.count() .. " (its own counter)")
print("  graph.count():               " .. graph.count())
print("  copy.origin:length():        " .. copy.origin:length() .. " (rebuilt by its closure)")

-- mar_encode and mar_decode with constants: objects listed there are written
-- as their index and come back as the very same objects, not copies.
local constants = {Point, print}
local s = Tolvane.mar_encode({Point.new(1, 1), say = print}, constants)
print(("\nmar_encode with constants {Point, print} gives %d bytes:"):format(#s))
print("  " .. hex(s, 24))
local back = Tolvane.mar_decode(s, constants)
print("  getmetatable(point) == Point: " .. tostring(getmetatable(back[1]) == Point))
print("  back.say == print:            " .. tostring(back.say == print))

-- Bad strings get plain Lua errors.
print("")
for _, bad in ipairs({"", "x", "\142", "\142\5\9", "\142\4\255\255\255\255"}) do
  local _, err = pcall(Tolvane.mar_decode, bad)
  print(("mar_decode of the bytes [ %s] fails: %s"):format(hex(bad, 8), tostring(err)))
end
