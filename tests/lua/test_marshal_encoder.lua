-- What a script sees of mar_encode: the bytes of the format, the numbering
-- of shared objects and constants, functions, __persist hooks, and the exact
-- error texts. A plain-Lua encoder that builds every body as a string of its
-- own checks the bytes of random object graphs.
local H = require "harness"
local Tolvane = require "Tolvane"
local encode = Tolvane.mar_encode

local S = require "test_support"
local u32, double, from_hex = S.u32, S.double, S.from_hex
local ONE, TWO = "03" .. S.hex(double(1)), "03" .. S.hex(double(2))

-- Each row: a function giving the arguments of mar_encode, and the bytes.
-- Plain values, shared tables and constants are the golden corpus's
-- (test_golden.lua runs it under each interpreter); these are what it
-- leaves out.
local bytes = {
  {"no argument", function() end, "8e 00"},
  {"a third argument", function() return {}, {}, "x" end, "8e 05 02 00 00 00 00"},
  {"zero bytes", function() return "\0a\0" end, "8e 04 03 00 00 00 00 61 00"},
  {"print as constant 2", function() return print, {"p", print} end, "8e 06 01 02 00 00 00"},
  {"a number constant is written in full", function() return 2, {2} end, "8e" .. TWO},
}
for _, row in ipairs(bytes) do
  H.case("bytes: " .. row[1], function()
    H.eq(S.hex(encode(row[2]())), S.hex(from_hex(row[3])))
  end)
end

H.case("constants {A, B}: A is 1, the outer table 3, the inner one 4", function()
  local A, B, inner = {}, {}, {}
  local t = {A, inner, inner}
  t[4] = t
  H.eq(S.hex(encode(t, {A, B})), S.hex(from_hex("8e 05 02 3c 00 00 00" .. ONE .. "05 01 01 00 00 00" .. TWO ..
    "05 02 00 00 00 00 03" .. S.hex(double(3)) .. "05 01 04 00 00 00 03" .. S.hex(double(4)) ..
    "05 01 03 00 00 00")))
end)

H.case("a main chunk is its dump and an empty upvalue body", function()
  local f = assert(loadstring("return 1 + 1"))
  local chunk = string.dump(f)
  H.eq(encode(f), "\142\6\2" .. u32(#chunk) .. chunk .. u32(0))
  -- The chunk is the runtime's own: LuaJIT's bytecode under LuaJIT.
  H.eq(chunk:sub(1, 4), S.is_luajit and "\27LJ\2" or "\27Lua")
end)

H.case("a single nil upvalue gives an empty upvalue body", function()
  local x
  local function f() return x end
  local chunk = string.dump(f)
  H.eq(encode(f), "\142\6\2" .. u32(#chunk) .. chunk .. "\0\0\0\0")
end)

H.case("upvalues after a nil one keep their index", function()
  local n, t = nil, {}
  local function f() return n, t end
  local chunk = string.dump(f)
  H.eq(encode(f), "\142\6\2" .. u32(#chunk) .. chunk .. u32(15) .. from_hex(TWO .. "05 02 00 00 00 00"))
end)

H.case("a persisted table: hook once, wrapper body, then a reference", function()
  local calls, rebuild = 0, function() return 1 end
  local p = setmetatable({never = print}, {__persist = function(o)
    calls = calls + 1
    H.eq(type(o), "table")
    return rebuild
  end})
  local chunk = string.dump(rebuild)
  local wrapper = from_hex(ONE .. "06 02") .. u32(#chunk) .. chunk .. u32(0)
  local body = from_hex(ONE .. "05 03") .. u32(#wrapper) .. wrapper ..
    from_hex(TWO .. "05 01 02 00 00 00 03" .. S.hex(double(3)) .. "06 01 03 00 00 00")
  H.eq(encode({p, p, rebuild}), "\142\5\2" .. u32(#body) .. body)
  H.eq(calls, 1, "hook calls")
end)

H.case("a persisted userdata whose function refers back to it", function()
  local u = newproxy(true)
  local function back() return u end
  getmetatable(u).__persist = function() return back end
  local chunk = string.dump(back)
  local wrapper = from_hex(ONE .. "06 02") .. u32(#chunk) .. chunk .. u32(15) .. from_hex(ONE .. "07 01 01 00 00 00")
  H.eq(encode(u), "\142\7\3" .. u32(#wrapper) .. wrapper)
end)

local co = coroutine.create(function() end)
local errors = {
  {"constants of the wrong type", function() encode(1, 2) end, "bad argument #2 to encode (expected table)"},
  {"false as constants", function() encode(1, false) end, "bad argument #2 to encode (expected table)"},
  {"a C function", function() encode(print) end, "attempt to persist a C function 'print'"},
  {"a C function as a key", function() encode({[string.rep] = 1}) end, "attempt to persist a C function 'string.rep'"},
  {"a userdata without metatable", function() encode({newproxy(false)}) end,
   "attempt to encode userdata (no __persist hook)"},
  {"a userdata without hook", function() encode(io.stdout) end, "attempt to encode userdata (no __persist hook)"},
  {"a hook returning a table", function() encode(setmetatable({}, {__persist = function() return {} end})) end,
   "__persist must return a function"},
  {"a hook returning a string", function() encode({setmetatable({}, {__persist = function() return "f" end})}) end,
   "__persist must return a function"},
  {"a hook returning nothing", function() encode(setmetatable({}, {__persist = function() end})) end,
   "__persist must return a function"},
  {"a userdata hook returning nil", function()
     local u = newproxy(true) getmetatable(u).__persist = function() return nil end encode(u) end,
   "__persist must return a function"},
  {"a thread", function() encode(co) end, "invalid value type (thread)"},
  {"a thread as constant", function() encode({co}, {co}) end, "invalid value type (thread)"},
  {"a thread deep inside", function() encode({{{k = {co}}}}) end, "invalid value type (thread)"},
  {"257 nested tables", function()
     local t = {} for _ = 2, 257 do t = {t} end encode(t) end,
   "value too deep to encode (current limit is 256 levels)"},
  {"300 nested closures", function()
     local f = function() end
     for _ = 1, 300 do local inner = f f = function() return inner end end
     encode(f) end,
   "value too deep to encode (current limit is 256 levels)"},
}
for _, row in ipairs(errors) do
  H.case("error: " .. row[1], function() H.raises(row[3], row[2]) end)
end

-- A C function found under several names is named by a global first, then
-- by the shortest name, then by the first in byte order, whatever order
-- the tables are walked in. coroutine.wrap makes a C function no table
-- holds yet.
H.case("a C function with several names is named by the rule", function()
  local f = coroutine.wrap(function() end)
  local modules = {"zlong", "n", "m"}
  package.loaded.zlong = {name_that_is_long = f}
  package.loaded.n = {k = f}
  package.loaded.m = {k = f}
  H.raises("attempt to persist a C function 'm.k'", encode, f)
  a_long_global_alias_name = f
  H.raises("attempt to persist a C function 'a_long_global_alias_name'", encode, f)
  a_long_global_alias_name = nil
  package.loaded.m = nil
  H.raises("attempt to persist a C function 'n.k'", encode, f)
  for _, m in ipairs(modules) do package.loaded[m] = nil end
  H.raises("attempt to persist a C function '?'", encode, f)
end)

-- The hook is the metatable's own field: one that only the metatable's
-- __index would give is not looked for, for a table or a userdata.
H.case("a __persist behind the metatable's __index is not a hook", function()
  local called = false
  local hook = function() called = true return function() return "rebuilt" end end
  local meta = setmetatable({}, {__index = {__persist = hook}})
  H.eq(meta.__persist, hook, "the field is there for a plain lookup")
  local t = setmetatable({x = 1}, meta)
  H.eq(Tolvane.mar_decode(encode(t)), {x = 1})
  local u = newproxy(true)
  setmetatable(getmetatable(u), {__index = {__persist = hook}})
  H.raises("attempt to encode userdata (no __persist hook)", encode, u)
  H.eq(called, false, "the hook was not called")
end)

H.case("errors carry the caller's position", function()
  local ok, err = pcall(function() encode({print}) end)
  H.eq(ok, false)
  H.truthy(err:find("^[^:]*test_marshal_encoder%.lua:%d+: attempt to persist a C function"), err)
end)

H.case("a hook's own errors pass through unchanged", function()
  local e = {}
  local ok, err = pcall(encode, setmetatable({}, {__persist = function() error(e) end}))
  H.eq(ok, false)
  H.truthy(rawequal(err, e), "the same error object")
  H.raises("attempt to call a boolean value", encode, setmetatable({}, {__persist = true}))
end)

H.case("256 nested tables are accepted", function()
  local t = {} for _ = 2, 256 do t = {t} end
  H.eq(#encode(t), 1 + 256 * 6 + 255 * 9)
end)

H.case("a cycle does not count as depth", function()
  local t = {}
  local x = t
  for _ = 1, 255 do x[1] = {} x = x[1] end
  x[1] = t
  H.eq(#encode(t), 1 + 256 * 15 + 6)
end)

-- cjson.null (and OpenResty's ngx.null) is a light userdata, the address 0:
-- the marshal stream refuses it wherever it stands, listed as a constant
-- too; the block stream carries it and gives it back as itself.
local has_cjson, cjson = pcall(require, "cjson")
local cjson_case = "cjson.null is refused, also as a constant, and the block stream carries it"
if has_cjson then
  H.case(cjson_case, function()
    H.raises("invalid value type (userdata)", Tolvane.mar_encode, {a = cjson.null})
    H.raises("invalid value type (userdata)", Tolvane.mar_encode, {a = cjson.null}, {cjson.null})
    H.raises("invalid value type (userdata)", Tolvane.mar_clone, cjson.decode('{"a": null}'))
    H.eq(Tolvane.unpack(Tolvane.pack(cjson.null)), cjson.null, "through a chain")
  end)
else
  H.skip(cjson_case, "lua-cjson is not installed (" .. tostring(cjson):match("^[^\n]*") .. ")")
end

H.case("a hook may encode on its own", function()
  local inner
  local p = setmetatable({}, {__persist = function() inner = encode({1, {}}) return function() end end})
  encode({p})
  H.eq(inner, encode({1, {}}))
end)

-- An object written is known by its address until the call ends, so it must
-- live as long: the closure a hook returns is held by nothing else once its
-- wrapper is written, and a collection in a later hook would free it. A new
-- closure at its address would then go out as a reference to the old one,
-- and rebuild the wrong object.
H.case("objects written earlier survive a collection inside a later hook", function()
  local meta = {}
  meta.__persist = function(o)
    collectgarbage()
    local id = o.id
    return function() return {id = id} end
  end
  local value = {}
  for i = 1, 200 do value[i] = setmetatable({id = i}, meta) end
  local copies = {{"mar_decode", Tolvane.mar_decode(encode(value))}, {"mar_clone", Tolvane.mar_clone(value)}}
  for _, copy in ipairs(copies) do
    for i = 1, 200 do H.eq(copy[2][i].id, i, copy[1] .. ", object " .. i) end
  end
end)

-- A small value of tables costs its result string and nothing else: its
-- objects are anchored in the call's stack slots and hashed in the call's
-- record, its bytes written there. Encoded twice, the second result is the
-- interned string of the first, so the heap must not grow at all.
H.case("a small value allocates nothing but its string", function()
  local k = {}
  local shared = {1}
  local rows = {
    {"a record", {id = 7, name = "ada", score = 0.5, ok = true, pair = {7, 8}}},
    {"as many objects as the call anchors", {{}, {}, {}, {}, {}, {shared, shared}}},
    {"a constant", {k, k, x = {k}}, {k}},
  }
  for _, row in ipairs(rows) do
    local first = encode(row[2], row[3])
    collectgarbage()
    collectgarbage("stop")
    local before = collectgarbage("count")
    local again = encode(row[2], row[3])
    local after = collectgarbage("count")
    collectgarbage("restart")
    H.eq(again, first, row[1])
    H.eq(after - before, 0, row[1] .. ": KiB allocated")
  end
end)

-- The same format, built the slow way: every body and chunk as its own
-- string, its size put in front when it is complete.
local function slow_encode(value, constants)
  local refs, next_ref = {}, 1
  local kinds = {table = "\5", ["function"] = "\6", userdata = "\7"}
  if constants ~= nil then
    for i = 1, #constants do
      local c = constants[i]
      if kinds[type(c)] then refs[c] = i end
    end
    next_ref = #constants + 1
  end
  local value_bytes
  local function body(t)
    local parts = {}
    for k, v in next, t do
      parts[#parts + 1] = value_bytes(k)
      parts[#parts + 1] = value_bytes(v)
    end
    local b = table.concat(parts)
    return u32(#b) .. b
  end
  local function take(v)
    refs[v] = next_ref
    next_ref = next_ref + 1
  end
  function value_bytes(v)
    local t = type(v)
    if t == "nil" then return "\0" end
    if t == "boolean" then return v and "\1\1" or "\1\0" end
    -- The sign of a NaN is the machine's, which S.double cannot see: its
    -- bytes are the module's own for that NaN alone (the golden corpus and
    -- the round trips check those).
    if t == "number" then return v ~= v and encode(v):sub(2) or "\3" .. double(v) end
    if t == "string" then return "\4" .. u32(#v) .. v end
    local tag = kinds[t]
    if refs[v] then return tag .. "\1" .. u32(refs[v]) end
    local mt = debug.getmetatable(v)
    local hook = t ~= "function" and mt and rawget(mt, "__persist")
    if hook then
      take(v)
      local wrapper = {}
      rawset(wrapper, 1, hook(v))
      return tag .. "\3" .. body(wrapper)
    end
    take(v)
    if t == "table" then return tag .. "\2" .. body(v) end
    local chunk = string.dump(v)
    local ups = {}
    local i = 1
    while true do
      local name, up = debug.getupvalue(v, i)
      if name == nil then break end
      rawset(ups, i, up)
      i = i + 1
    end
    return tag .. "\2" .. u32(#chunk) .. chunk .. body(ups)
  end
  return "\142" .. value_bytes(value)
end

-- Random object graphs (S.random_graph), with the objects whose copies are
-- rebuilt apart: the whole graph, and its first object alone, which may be a
-- function, a persisted table or a userdata.
H.case("random graphs: the same bytes as bodies built one by one", function()
  for seed = 1, 300 do
    local root, constants = S.random_graph(seed, true)
    for _, value in ipairs({root, root[1]}) do
      local expected = slow_encode(value, constants)
      local actual = encode(value, constants)
      if actual ~= expected then error("seed " .. seed .. ": " .. S.hex(actual) .. "\n~= " .. S.hex(expected)) end
    end
  end
end)

H.case("a value nested 200 deep: the same bytes as bodies built one by one", function()
  local t = {}
  for i = 1, 200 do t = {t, "level" .. i, i + 0.5, {}} end
  H.eq(encode(t), slow_encode(t))
end)

H.finish("test_marshal_encoder")
