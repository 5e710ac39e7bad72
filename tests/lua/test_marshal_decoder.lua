-- What a script sees of mar_decode and mar_clone: round trips that keep
-- sharing, cycles, upvalues, persisted objects and constants; the exact
-- errors; and random object graphs whose copies must have the identity
-- structure of the original, not only its contents.
local H = require "harness"
local Tolvane = require "Tolvane"
local encode, decode, clone = Tolvane.mar_encode, Tolvane.mar_decode, Tolvane.mar_clone

local S = require "test_support"
local u32, from_hex = S.u32, S.from_hex
local ONE = "\3" .. from_hex("00 00 00 00 00 00 f0 3f")

-- The malformed strings of test_support, each with its exact message (the
-- C++ test host checks which check refused each); then the arguments.
for _, row in ipairs(S.malformed_marshal()) do
  H.case("malformed: " .. row[1], function() H.raises(row[3], decode, row[2]) end)
end
local bad_arguments = {
  {"constants false", {"\142\0", false}, "bad argument #2 to decode (expected table)"},
  {"constants 1", {"\142\0", 1}, "bad argument #2 to decode (expected table)"},
  {"a bad string before bad constants", {"", false}, "bad header"},
}
for _, row in ipairs(bad_arguments) do
  H.case("arguments: " .. row[1], function() H.raises(row[3], decode, unpack(row[2], 1, 2)) end)
end

H.case("a chunk that does not load raises the loader's message", function()
  local ok, err = pcall(decode, "\142\6\2" .. u32(5) .. "x = =" .. u32(0))
  H.eq(ok, false)
  H.truthy(tostring(err):find("^marshal:1: "), "syntax error of the chunk: " .. tostring(err))
  local d = string.dump(function() end)
  ok, err = pcall(decode, "\142\6\2" .. u32(20) .. d:sub(1, 20) .. u32(0))
  H.eq(ok, false)
  H.truthy(tostring(err):find("^marshal: "), "truncated bytecode: " .. tostring(err))
end)

-- A function's chunk whose counts reach past its end is refused before the
-- loader allocates by them, with the loader's kind of message. Each row
-- damages one count of the chunk mar_encode writes for a small function.
local read_u32 = S.read_u32

-- The chunk of a marshal string that holds one function, and the string
-- with another chunk in its place.
local function chunk_of(s) return s:sub(8, 7 + read_u32(s, 4)) end
local function with_chunk(s, chunk) return s:sub(1, 3) .. u32(#chunk) .. chunk .. s:sub(8 + read_u32(s, 4)) end

-- A little-endian int of the chunk's width at `at`, set to n.
local function set_int(chunk, at, n) return chunk:sub(1, at - 1) .. u32(n) .. chunk:sub(at + 4) end

local function uleb(n)
  local out = {}
  repeat
    local b = n % 128
    n = (n - b) / 128
    out[#out + 1] = string.char(n > 0 and b + 128 or b)
  until n == 0
  return table.concat(out)
end
local function read_uleb(s, at)
  local n, scale = 0, 1
  while true do
    local b = s:byte(at)
    at = at + 1
    n = n + (b % 128) * scale
    if b < 128 then return n, at end
    scale = scale * 128
  end
end

local function small_function(a) return a + 1 end
local sample = encode(small_function)

-- PUC Lua 5.1: the header gives the widths (int at 8, size_t at 9); the
-- source string, two line numbers and four bytes lead to the code's count,
-- then the code and the constants' count.
local function puc_counts(chunk)
  local size_bytes = chunk:byte(9)
  local source = read_u32(chunk, 13)  -- the low half of a size_t
  local code_at = 13 + size_bytes + source + 8 + 4
  return code_at, code_at + 4 + 4 * read_u32(chunk, code_at)
end

-- LuaJIT: flags, the chunk name, then each prototype's length and header
-- (four bytes, then the counts of GC constants, numbers and instructions).
-- Returns the chunk with count `which` (1 to 3) of the first prototype
-- replaced by `n`, and the prototype's length changed to match.
local function luajit_with_count(chunk, which, n)
  local flags, at = read_uleb(chunk, 5)
  if flags % 4 < 2 then
    local name
    name, at = read_uleb(chunk, at)
    at = at + name
  end
  local length_at = at
  local length, proto = read_uleb(chunk, at)
  local count_at, count_end = proto + 4, nil
  for _ = 1, which do
    if count_end then count_at = count_end end
    _, count_end = read_uleb(chunk, count_at)
  end
  local new = uleb(n)
  return chunk:sub(1, length_at - 1) .. uleb(length + #new - (count_end - count_at)) .. chunk:sub(proto, count_at - 1) ..
         new .. chunk:sub(count_end)
end

local damaged_counts = {}
if S.is_luajit then
  -- For each count of a prototype's header: one whose sizes wrap in the
  -- loader's 32-bit sum (the constants or code would be written past the
  -- prototype it allocated), and one far past the prototype's end (it
  -- would allocate by it, then read past the chunk).
  for which, count in ipairs({"GC constant", "number", "instruction"}) do
    damaged_counts[#damaged_counts + 1] = {"a " .. count .. " count whose bytes wrap in 32 bits",
      function(c) return luajit_with_count(c, which, 0x40000001) end, "marshal: cannot load malformed bytecode"}
    damaged_counts[#damaged_counts + 1] = {"a " .. count .. " count past the prototype's end",
      function(c) return luajit_with_count(c, which, 0x08000000) end, "marshal: cannot load malformed bytecode"}
  end
else
  damaged_counts = {
    {"a code count past the chunk's end",
     function(c) return set_int(c, (puc_counts(c)), 0x7FFFFFF0) end, "marshal: unexpected end in precompiled chunk"},
    -- Each constant would be allocated and cleared: 32 GiB for this count.
    -- The walk reads the bytes behind the real constants as more of them.
    {"a constant count past the chunk's end",
     function(c) return set_int(c, select(2, puc_counts(c)), 0x7FFFFFF0) end,
     "marshal: bad constant in precompiled chunk"},
    {"a negative count", function(c) return set_int(c, select(2, puc_counts(c)), 0xFFFFFFFF) end,
     "marshal: bad integer in precompiled chunk"},
  }
end
for _, row in ipairs(damaged_counts) do
  H.case("damaged chunk: " .. row[1], function()
    H.eq(decode(with_chunk(sample, chunk_of(sample)))(1), 2, "the chunk taken apart and put back")
    H.raises(row[3], decode, with_chunk(sample, row[2](chunk_of(sample))))
  end)
end

H.case("mar_clone raises the encoder's argument error first", function()
  H.raises("bad argument #2 to encode (expected table)", clone, {}, false)
end)

H.case("edge values decode as the format says", function()
  H.eq(decode("\142\0"), nil)
  H.eq(decode("\142\8"), nil)
  H.eq(decode("\142\0\255\255"), nil, "bytes behind the value are ignored")
  H.eq(decode("\142\1\5"), true)
  H.eq(decode("\142\1\0"), false)
  H.eq(decode("\142\5\1" .. u32(9)), nil, "a reference to nothing")
  H.eq(decode("\142\5\2" .. u32(4) .. "\1\1\7\2"), {}, "tag 7 with another sub-tag is nil")
  H.eq(decode("\142\0", nil), nil)
end)

-- Round trips of plain values through both ways.
local plain = {
  {"nil", nil}, {"true", true}, {"false", false}, {"zero", 0}, {"a fraction", -2.5},
  {"huge", 2 ^ 53 + 2}, {"infinity", 1 / 0}, {"NaN", 0 / 0}, {"tiny", 4.9e-324},
  {"the empty string", ""}, {"zero bytes", "a\0b\0"}, {"a long string", ("xyz"):rep(50000)},
  {"nested tables", {1, {2, {3, {}}}, x = {y = {z = "deep"}}, [true] = false, [1.5] = "k"}},
}
for _, row in ipairs(plain) do
  H.case("round trip: " .. row[1], function()
    H.eq(decode(encode(row[2])), row[2], "decode of encode")
    H.eq(clone(row[2]), row[2], "clone")
  end)
end

H.case("mar_clone() gives nil, and a table a new table", function()
  H.eq(select("#", clone()), 1)
  H.eq(clone(), nil)
  local t = {1, 2}
  local c = clone(t)
  H.truthy(c ~= t, "a different table")
  H.eq(c, t)
end)

-- Every string goes through a clone by reference, not as bytes, the empty
-- one and the shortest too (the C++ host sees that the clone's buffer holds
-- none of their bytes): keys and values, shared, in upvalues and inside
-- persisted objects, the clone holds what a decode of the encoding holds.
H.case("mar_clone of strings of every length gives what mar_decode of the encoding gives", function()
  local short, long = "!", string.rep("m", 5000)
  local function keep() return short, long end
  local meta = {__persist = function(o) local s = o.s return function() return {s = s} end end}
  local v = {
    "", short, string.rep("s", 15), string.rep("l", 16), long,
    [short] = long, [long] = {short, short}, [""] = "",
    nested = {{{[string.rep("k", 40)] = string.rep("v", 33), k = "v"}}},
    f = keep,
    p = setmetatable({s = long .. short}, meta),
  }
  for _, copy in ipairs({clone(v), decode(encode(v))}) do
    for i = 1, 5 do H.eq(copy[i], v[i], "value " .. i) end
    H.eq(copy[short], long)
    H.eq(copy[long], {short, short})
    H.eq(copy[""], "")
    H.eq(copy.nested, v.nested)
    local a, b = copy.f()
    H.truthy(a == short and b == long, "upvalues")
    H.eq(copy.p.s, long .. short)
  end
  -- As many as the stream allows, of every length from 1 byte.
  local many = {}
  for i = 1, 3000 do many[i] = string.rep(string.char(65 + i % 26), i % 40) .. i end
  H.eq(clone(many), many)
end)

H.case("sharing, cycles and a table as key and value stay as they were", function()
  local a = {}
  local t = {a, a, inner = {a}}
  t.self = t
  t[a] = a
  local c = clone(t)
  H.truthy(c[1] == c[2] and c[1] == c.inner[1] and c[c[1]] == c[1], "one table under every key")
  H.truthy(c.self == c and c[1] ~= a, "the cycle closes on the copy")
end)

H.case("-0 keeps its sign", function()
  local zero = 0
  H.truthy(1 / clone(-zero) < 0, "negative zero")
end)

H.case("functions behave as before, with their upvalues", function()
  local base = {10}
  local function add(x) return x + base[1] end
  local c = clone({add, base})
  H.eq(c[1](5), 15)
  c[2][1] = 100
  H.eq(c[1](5), 105, "the upvalue is the copied table")
  H.eq(add(5), 15, "the original is untouched")
  local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end
  local f = clone(fact)
  H.eq(f(10), 3628800)
  H.truthy(select(2, debug.getupvalue(f, 1)) == f, "a recursive local function refers to its copy")
  local first, second = nil, {7}
  local function two() return first, second end
  local x, y = clone(two)()
  H.truthy(x == nil and y[1] == 7 and y ~= second, "nil first upvalue, table second")
end)

H.case("a chunk may be source text", function()
  local source = "return 6 * 7, _G"
  local f = decode("\142\6\2" .. u32(#source) .. source .. u32(0))
  local v, env = f()
  H.eq(v, 42)
  H.truthy(env == _G, "the loaded function has the globals as environment")
end)

-- The closures count their calls in a global: a counter in an upvalue would
-- be copied with them.
local function persisted_meta()
  local meta = {}
  meta.__persist = function(o)
    local name = o.name
    return function()
      rebuilt_count = rebuilt_count + 1
      return setmetatable({name = name}, meta)
    end
  end
  return meta
end

H.case("persisted tables and userdata are rebuilt by their closures", function()
  rebuilt_count = 0
  local meta = persisted_meta()
  local p = setmetatable({name = "p", hidden = "not written"}, meta)
  local c = clone({p, p, q = setmetatable({name = "q"}, meta)})
  H.eq(rebuilt_count, 2, "one call per persisted object")
  H.truthy(c[1] == c[2] and c[1] ~= p and c[1].name == "p" and c[1].hidden == nil, "rebuilt once, shared")
  H.truthy(getmetatable(c[1]) == getmetatable(c.q), "the rebuilt objects share one copied metatable")
  H.truthy(getmetatable(c[1]) ~= meta, "the metatable was copied")
  local u = newproxy(true)
  getmetatable(u).__persist = function() return function() return "rebuilt userdata" end end
  H.eq(clone({u, u}), {"rebuilt userdata", "rebuilt userdata"})
end)

H.case("constants come back as the very same objects", function()
  rebuilt_count = 0
  local meta = persisted_meta()
  local shared, fn = {}, print
  local v = {shared, fn, setmetatable({name = "m"}, meta), {shared}}
  local k = {shared, fn, meta}
  local c = decode(encode(v, k), k)
  H.truthy(c[1] == shared and c[2] == print and c[4][1] == shared, "constants are not copied")
  H.truthy(getmetatable(c[3]) == meta, "a constant metatable is the caller's")
  c = clone(v, k)
  H.truthy(c[1] == shared and c[4][1] == shared and c ~= v, "mar_clone shares the constants")
  H.truthy(decode(encode(shared, {shared}), {shared}) == shared, "a constant as the whole value")
end)

-- A reference is written with the type of its object as its tag. Decoded
-- with constants other than the string's, its number lands elsewhere: on
-- an object of another type it is refused, rather than handing back, say,
-- the root table where print belongs. (One that lands on an object of the
-- same type, or on nothing, cannot be told apart.)
H.case("constants that do not match the string are refused", function()
  local t = {}
  local wanted = function(n, found, want)
    return string.format("constants do not match: reference %d is a %s, the string wants a %s", n, found, want)
  end
  local rows = {
    {"no constants", encode({log = print}, {print}), nil, wanted(1, "table", "function")},
    {"fewer constants", encode({t, print}, {t, print}), {t}, wanted(2, "table", "function")},
    {"the constants in another order", encode({print, t}, {print, t}), {t, print}, wanted(1, "table", "function")},
    {"a userdata where a table was", encode({t, io.stdout}, {t, io.stdout}), {io.stdout, t},
     wanted(1, "userdata", "table")},
    -- The last constant, with no object past the eighth: the check must not
    -- look for a mark of the string's objects there.
    {"another type at the last constant", encode({t, print}, {t, print}), {t, {}}, wanted(2, "table", "function")},
  }
  -- Past the eighth of the string's objects, which are held in the
  -- reference table: ten tables then print, made with eleven constants and
  -- decoded with two, so that print's number lands on the ninth table.
  local ten, made_with = {}, {}
  for i = 1, 10 do made_with[i] = {} end
  made_with[11] = print
  for i = 1, 9 do ten[i] = {} end
  ten[10] = print
  rows[#rows + 1] = {"fewer constants, past the eighth object", encode(ten, made_with), {t, t},
                     wanted(11, "table", "function")}
  for _, row in ipairs(rows) do
    local ok, err = pcall(decode, row[2], row[3])
    H.eq(ok, false, row[1])
    H.eq(S.message(err), row[4], row[1])
  end
  -- The same constants decode; so does an object a closure rebuilt as
  -- another type, referenced again later.
  H.eq(decode(encode({log = print}, {print}), {print}).log, print, "the right constants")
  local as_proxy = setmetatable({}, {__persist = function() return function() return newproxy() end end})
  local v = decode(encode({as_proxy, as_proxy, {as_proxy}}))
  H.eq(type(v[1]), "userdata", "rebuilt as a userdata")
  H.truthy(v[2] == v[1] and v[3][1] == v[1], "references to it find it")
end)

H.case("a persisted object referenced from inside its own body decodes to nil", function()
  local meta = {}
  local p = setmetatable({}, meta)
  meta.__persist = function(o) return function() return {me = o} end end
  local c = clone({p, p})
  H.truthy(c[1].me == nil and c[1] == c[2], "nil inside, the object after")
  meta.__persist = function(o) return function() return {[o] = true} end end
  H.raises("table index is nil", clone, p)
end)

H.case("closures that shared a variable share its value, not the variable", function()
  local n = {}
  local function get() return n end
  local function set(v) n = v end
  local c = clone({get, set})
  local value = c[1]()
  H.truthy(type(value) == "table" and value ~= n, "the value is a copy")
  c[2]("changed")
  H.truthy(c[1]() == value, "each copied closure has its own variable")
  set("changed")
  H.eq(get(), "changed", "while the originals share theirs")
end)

H.case("a table with holes keeps its pairs, and its copy's length is the interpreter's", function()
  local holes = {1, nil, 3}
  local c = clone(holes)
  H.eq(c, {[1] = 1, [3] = 3})
  -- The lengths that the README gives.
  H.eq(#holes, S.is_luajit and 1 or 3)
  H.eq(#c, 1)
end)

H.case("a closure may decode and clone while the decoder runs", function()
  -- The closure reaches the library through the globals: a C function
  -- cannot be written as an upvalue.
  INNER = encode({x = 1})
  local meta = {}
  meta.__persist = function()
    return function() local T = _G.Tolvane return {decoded = T.mar_decode(INNER), cloned = T.mar_clone({y = 2})} end
  end
  local c = clone({setmetatable({}, meta), after = {z = 3}})
  H.eq(c[1], {decoded = {x = 1}, cloned = {y = 2}})
  H.eq(c.after, {z = 3})
  INNER = nil
end)

H.case("nesting: the deepest string the encoder writes decodes, one level more is refused", function()
  local function nest(n) local t = {} for _ = 2, n do t = {t} end return t end
  local s = encode(nest(256))
  local v, depth = decode(s), 1
  while v[1] do v, depth = v[1], depth + 1 end
  H.eq(depth, 256)
  local deeper = "\5\2" .. u32(0)
  for _ = 1, 256 do deeper = "\5\2" .. u32(#deeper + 9) .. ONE .. deeper end
  H.raises("marshal string nested too deep (limit is 256 levels)", decode, "\142" .. deeper)
end)

H.case("100000 nested tables are refused with an error", function()
  local parts = {"\142"}
  for level = 99999, 1, -1 do parts[#parts + 1] = "\5\2" .. u32(level * 15) .. ONE end
  parts[#parts + 1] = "\5\2" .. u32(0)
  H.raises("marshal string nested too deep (limit is 256 levels)", decode, table.concat(parts))
end)

-- Persisted closures that decode again, each from the deepest level, as
-- deep as the runtime lets C calls nest: a Lua error, never a crash.
H.case("decodes nested from closures end in the runtime's error", function()
  local source = "level = level + 1 Tolvane.mar_decode(NESTED) return {}"
  local inner = "\5\3" .. u32(9 + 6 + #source + 4) .. ONE .. "\6\2" .. u32(#source) .. source .. u32(0)
  for _ = 1, 254 do inner = "\5\2" .. u32(#inner + 9) .. ONE .. inner end
  NESTED, level = "\142" .. inner, 0
  local ok = pcall(decode, NESTED)
  H.eq(ok, false)
  H.truthy(level > 50, "nested " .. level .. " times")
  NESTED, level = nil, nil
end)

-- A string written by the other interpreter carries bytecode that this one
-- refuses with its loader's message.
H.case("a function written by the other interpreter is refused", function()
  local other = S.is_luajit and "lua5.1" or "luajit"
  local pipe = io.popen(other .. " -e 'io.write(require[[Tolvane]].mar_encode(function() return 1 end))' 2>/dev/null")
  local s = pipe and pipe:read("*a") or ""
  if pipe then pipe:close() end
  if s == "" then return end -- the other interpreter is not installed
  local ok, err = pcall(decode, s)
  H.eq(ok, false)
  H.truthy(tostring(err):find("^marshal: "), "the loader's message: " .. tostring(err))
end)

-- Random graphs (S.random_graph): the copy must have the identity structure
-- of the original; each object of the copy is paired with its original by its
-- label.
local same_graph = S.same_graph
local function compare(a, b, constants, path)
  same_graph(a, b, {constants = constants, label = S.label, path = path})
end

H.case("random graphs: the copy has the identity structure of the original", function()
  for seed = 1, 300 do
    local root, constants = S.random_graph(seed)
    local listed = {}
    for _, c in ipairs(constants) do listed[c] = true end
    local ok, err = pcall(function()
      compare(root, clone(root), {}, "clone")
      compare(root, decode(encode(root, constants), constants), listed, "with constants")
      compare(root, clone(root, constants), listed, "clone with constants")
    end)
    if not ok then error("seed " .. seed .. ": " .. tostring(err), 0) end
  end
end)

H.case("the graph comparison sees a broken identity structure", function()
  local a, x = {id = "a"}, {id = "x"}
  local rows = {
    {{id = "root", a, a}, {id = "root", {id = "a"}, {id = "a"}}, "one object became two"},
    {{id = "root", a, a}, {id = "root", a, a}, "an object was not copied"},
    {{id = "root", a, x}, {id = "root", a, a}, "an object was not copied"},
    {{id = "root", {id = "a"}, {id = "x"}}, (function() local b = {id = "a"} return {id = "root", b, b} end)(),
     "two objects became one"},
    {{id = "root", a}, {id = "root", {id = "b"}}, "label a became b"},
  }
  for _, row in ipairs(rows) do
    local ok, err = pcall(compare, row[1], row[2], {}, "c")
    H.truthy(not ok and tostring(err):find(row[3], 1, true), row[3] .. ": " .. tostring(err))
  end
end)

-- Each function raises as luaL_error would from itself: the caller's chunk
-- and line in front, also for an error found deep inside a walk.
H.case("errors carry the caller's position", function()
  local deep = {}
  local c = deep
  for _ = 1, 100 do c[1] = {} c = c[1] end
  c[2] = print
  local bad_deep = encode({{{{}}}}):sub(1, -2)
  -- No tail calls: LuaJIT drops the caller's frame for those, and so its line.
  local thread = coroutine.create(function() end)
  local line = debug.getinfo(1, "l").currentline + 2
  local rows = {
    {function() local r = encode(thread) return r end, "invalid value type (thread)"},
    {function() local r = encode(deep) return r end, "attempt to persist a C function 'print'"},
    {function() local r = clone(deep) return r end, "attempt to persist a C function 'print'"},
    {function() local r = decode("\142\2") return r end, "bad code"},
    {function() local r = decode(bad_deep) return r end, "bad code"},
    {function() local r = decode("x") return r end, "bad magic"},
  }
  for i, row in ipairs(rows) do
    local ok, err = pcall(row[1])
    H.eq(err, debug.getinfo(1, "S").short_src .. ":" .. (line + i - 1) .. ": " .. row[2], "row " .. i)
  end
end)

-- A large body that starts as a run 1, 2, ... has its array part sized from
-- its first pairs: what follows the run (more of it, other keys, a longer or
-- shorter tail than the guess) must all still arrive, and the length of a
-- list without holes is its count.
H.case("large arrays and what follows their first pairs", function()
  local function list(n, f) local t = {} for i = 1, n do t[i] = f(i) end return t end
  local rows = {
    list(1000, function(i) return i end),
    list(65, function(i) return i * 0.5 end),
    list(300, function(i) return i < 64 and i or {i, tostring(i)} end),
    list(200, function(i) return i < 100 and i or string.rep("v", i) end),
  }
  local mixed = list(100, function(i) return i end)
  mixed.name, mixed[1000], mixed[-1] = "tail", true, false
  rows[#rows + 1] = mixed
  for i, t in ipairs(rows) do
    local copy = decode(encode(t))
    H.eq(copy, t, "row " .. i)
    if i < #rows then H.eq(#copy, #t, "length of row " .. i) end
    H.eq(clone(t), t, "clone of row " .. i)
  end
end)

H.finish("test_marshal_decoder")
