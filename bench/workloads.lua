-- The workloads of the bench: each a fixed value made from a seeded generator
-- of its own, so that lua5.1 and luajit (whose math.random differ) measure
-- the very same bytes.
local U = require "bench_util"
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

-- Small messages, each sent with a call of its own: records of five fields,
-- an int, a short string, a double, a boolean and a two-element array.
function W.messages(n, seed)
  local g = generator(seed or 16)
  local t = {}
  for i = 1, n do
    t[i] = {
      id = i,
      name = "user_" .. g.int(100000, 999999),
      score = g.int(0, 1000000) / 100 + 0.001,
      online = g.next() % 2 == 0,
      pos = { g.int(-1000, 1000), g.int(-1000, 1000) },
    }
  end
  return t
end

-- A message whose encoding by `size` (a function of a value) takes exactly
-- `bytes` bytes: an array of ints, short strings, doubles and booleans in
-- turn, as many as fit, and under key true one string that pads it to the
-- size. Returns the message and the count of its array values.
function W.sized_message(bytes, size)
  local function element(i)
    local kind = i % 4
    if kind == 1 then return i * 7 end
    if kind == 2 then return string.format("v%05d", i) end
    if kind == 3 then return i + 0.25 end
    return i % 8 == 0
  end
  local t = { [true] = "" }
  if size(t) > bytes then error(string.format("no message is as short as %d bytes", bytes)) end
  local n = 0
  while true do
    t[n + 1] = element(n + 1)
    if size(t) > bytes then
      t[n + 1] = nil
      break
    end
    n = n + 1
  end
  t[true] = string.rep("p", bytes - size(t))
  if size(t) ~= bytes then error(string.format("a message of %d bytes came out at %d", bytes, size(t))) end
  return t, n
end

-- Strings of `len` bytes for the cost of interning them: `count` of them
-- that differ only in a six-digit counter 10 bytes in, or in every byte
-- (random printable bytes), as `kind` ("counter" or "random") says.
function W.interned_strings(kind, len, count, seed)
  local g = generator(seed or 17)
  local t = {}
  if kind == "counter" then
    local head, tail = string.rep("k", 10), string.rep("v", len - 16)
    for i = 1, count do t[i] = head .. string.format("%06d", i) .. tail end
  else
    local chars = {}
    for i = 1, count do
      for j = 1, len do chars[j] = string.char(g.int(33, 126)) end
      t[i] = table.concat(chars)
    end
  end
  return t
end

-- Real JSON documents that Debian's packages ship, decoded with lua-cjson.
-- Each names its package (make bench installs it) and what its shape tests;
-- `part` takes one member of the top-level object where the whole file is far
-- larger than the other workloads.
W.json_documents = {
  { name = "json_iso639", package = "iso-codes", path = "/usr/share/iso-codes/json/iso_639-3.json",
    shape = "one array of small records of short strings" },
  { name = "json_iso3166", package = "iso-codes", path = "/usr/share/iso-codes/json/iso_3166-2.json",
    shape = "one array of small records of short strings" },
  { name = "json_mdn", package = "node-mdn-browser-compat-data",
    path = "/usr/share/nodejs/@mdn/browser-compat-data/data.json", part = "css",
    shape = "objects nested 11 deep, many small ones, short strings and booleans" },
  { name = "json_ec2", package = "python3-botocore",
    path = "/usr/lib/python3/dist-packages/botocore/data/ec2/2016-11-15/service-2.json",
    shape = "an API description: long documentation strings (up to 13 kB), shapes by name" },
  { name = "json_aflow", package = "python3-pymatgen",
    path = "/usr/lib/python3/dist-packages/pymatgen/analysis/aflow_prototypes.json",
    shape = "crystal structures: arrays of doubles (lattices, coordinates) in records" },
}

-- JSON's null decodes to cjson.null, a light userdata that only the block
-- stream takes; an object member that is null goes, as in a Lua table that
-- holds the document, and a null array element becomes false, so that the
-- array keeps its length.
local function drop_nulls(v, null)
  if type(v) ~= "table" then return end
  local n = #v
  for k, x in pairs(v) do
    if x == null then
      if type(k) == "number" and k >= 1 and k <= n then v[k] = false else v[k] = nil end
    else
      drop_nulls(x, null)
    end
  end
end

function W.json(path)
  local text = U.read_file(path)
  if not text then return nil end
  local cjson = require("cjson")
  local value = cjson.decode(text)
  drop_nulls(value, cjson.null)
  return value, #text
end

-- Keeps the document's shape and about `scale` of its entries: the first
-- table on each path from the top with at least `wide` entries keeps the
-- first share of them (an array its first elements, an object its first keys
-- in sorted order, so that both interpreters keep the same ones); narrower
-- tables above it are kept whole and looked into.
function W.shrink(value, scale, wide, depth)
  wide = wide or 20
  depth = depth or 0
  if type(value) ~= "table" or depth > 3 then return end
  local n = #value
  local keys = {}
  for k in pairs(value) do
    if type(k) ~= "number" or k < 1 or k > n or k % 1 ~= 0 then keys[#keys + 1] = k end
  end
  if n + #keys >= wide then
    local keep = math.max(1, math.floor(n * scale))
    for i = n, keep + 1, -1 do value[i] = nil end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    for i = math.max(1, math.floor(#keys * scale)) + 1, #keys do value[keys[i]] = nil end
    return
  end
  for i = 1, n do W.shrink(value[i], scale, wide, depth + 1) end
  for _, k in ipairs(keys) do W.shrink(value[k], scale, wide, depth + 1) end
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
    local value, bytes = W.json(doc.path)
    if value and doc.part then value = value[doc.part] end
    if value then
      if scale < 1 then W.shrink(value, scale) end
      list[#list + 1] = { name = doc.name, value = value, document = doc, file_bytes = bytes }
    end
  end
  return list
end

return W
