-- The workloads of the bench: each a fixed value made from a seeded generator
-- of its own, so that lua5.1 and luajit (whose math.random differ) measure
-- the very same bytes.
local W = {}

-- Park and Miller's minimal standard generator: every step is exact in a
-- double, so both interpreters draw the same sequence.
local function generator(seed)
  local state = seed % 2147483647
  if state <= 0 then state = state + 2147483646 end
  local g = {}
  function g.next()
    state = (state * 16807) % 2147483647
    return state
  end
  -- A whole number from lo to hi inclusive.
  function g.int(lo, hi)
    return lo + g.next() % (hi - lo + 1)
  end
  -- A number in [0, 1).
  function g.unit()
    return (g.next() - 1) / 2147483646
  end
  return g
end
W.generator = generator

-- Integers of every width the block stream knows: 1, 2 and 4 bytes, and
-- negatives, in equal shares.
function W.ints(n, seed)
  local g = generator(seed or 11)
  local t = {}
  for i = 1, n do
    local class = g.next() % 4
    if class == 0 then
      t[i] = g.int(0, 255)
    elseif class == 1 then
      t[i] = g.int(256, 65535)
    elseif class == 2 then
      t[i] = g.int(65536, 2147483646)
    else
      t[i] = -g.int(1, 2147483647)
    end
  end
  return t
end

-- Doubles that are never whole, across a dozen orders of magnitude.
function W.doubles(n, seed)
  local g = generator(seed or 12)
  local t = {}
  for i = 1, n do
    local v = (g.unit() - 0.5) * 10 ^ g.int(-4, 8)
    if v == math.floor(v) then v = v + 0.5 end
    t[i] = v
  end
  return t
end

local words = { "red", "green", "blue", "fast", "slow", "new", "old", "hot", "cold", "admin",
  "guest", "beta", "live", "test", "north", "south" }

-- Records as a service would keep them: an id, a name, a score, a flag and
-- three tags.
function W.records(n, seed)
  local g = generator(seed or 13)
  local t = {}
  for i = 1, n do
    t[i] = {
      id = i,
      name = "user_" .. g.int(100000, 999999),
      score = g.int(0, 1000000) / 100 + 0.001,
      flag = g.next() % 2 == 0,
      tags = { words[g.int(1, #words)], words[g.int(1, #words)], words[g.int(1, #words)] },
    }
  end
  return t
end

-- Printable strings of 10 to 2000 bytes, each one distinct.
function W.strings(n, seed)
  local g = generator(seed or 14)
  local chars = {}
  for i = 1, 8192 do chars[i] = string.char(g.int(32, 126)) end
  local source = table.concat(chars)
  local t = {}
  for i = 1, n do
    local len = g.int(10, 2000)
    local from = g.int(1, #source - len)
    local tail = string.format("%08d", i)
    t[i] = source:sub(from, from + len - 1 - #tail) .. tail
  end
  return t
end

-- A tree 20 levels deep: a node holds its children in its array part and a
-- few fields by name; the tree branches in two down to level 12, then runs
-- straight to level 20.
function W.nested(depth, seed, branching)
  local g = generator(seed or 15)
  depth = depth or 20
  branching = branching or 12
  local id = 0
  local function node(level)
    id = id + 1
    local t = { id = id, weight = g.int(1, 99999) / 7, tag = words[g.int(1, #words)] }
    if level < depth then
      t[1] = node(level + 1)
      if level < branching then t[2] = node(level + 1) end
    end
    return t
  end
  return node(1)
end

-- Real JSON documents that Debian's packages ship, decoded with lua-cjson.
W.json_documents = {
  { name = "json_iso639", path = "/usr/share/iso-codes/json/iso_639-3.json" },
  { name = "json_iso3166", path = "/usr/share/iso-codes/json/iso_3166-2.json" },
}

function W.json(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return require("cjson").decode(text), #text
end

-- Every workload of a run, in the order of the tables. scale shrinks the
-- counts (the smoke test and the instruction-count mode use small ones).
function W.all(scale)
  scale = scale or 1
  local function count(n) return math.max(1, math.floor(n * scale)) end
  local list = {
    { name = "ints", value = W.ints(count(100000)) },
    { name = "doubles", value = W.doubles(count(100000)) },
    { name = "records", value = W.records(count(10000)) },
    { name = "strings", value = W.strings(count(10000)) },
    -- Always 20 deep; a smaller scale branches over fewer levels.
    { name = "nested", value = W.nested(20, nil, math.max(2, 12 + math.floor(math.log(scale) / math.log(2) + 0.5))) },
  }
  for _, doc in ipairs(W.json_documents) do
    local value = W.json(doc.path)
    if value then
      if scale < 1 then
        -- Keep the document's shape, drop most of its entries.
        for _, list_ in pairs(value) do
          if type(list_) == "table" then
            for i = #list_, count(#list_) + 1, -1 do list_[i] = nil end
          end
        end
      end
      list[#list + 1] = { name = doc.name, value = value }
    end
  end
  return list
end

return W
