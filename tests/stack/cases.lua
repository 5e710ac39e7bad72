-- One re-entrancy case, run by test_reentrancy.lua in a child process whose
-- C stack is limited:
--   INTERP cases.lua CASE LEVELS
-- Prints one line: "result ..." with what it measured on the value it got
-- back, or "error MESSAGE" when the work ended in a Lua error. A crash
-- prints nothing and the parent sees the signal.
local Tolvane = require "Tolvane"

local case, levels = arg[1], tonumber(arg[2])
local DEPTH = 250   -- tables around every nested value of the marshal cases

-- A value `depth` tables deep: {{{... {leaf = leaf} ...}}}.
local nested = require("test_support").nested
local function deep(depth, leaf) return nested(depth, {leaf = leaf}) end

-- The depth of such a value and the leaf at its bottom.
local function walk(t)
  local depth = 1
  while t[1] ~= nil do
    t = t[1]
    depth = depth + 1
  end
  return depth, t.leaf
end

local function check_depth(got)
  if got ~= DEPTH then error("a nested value came back " .. got .. " deep, not " .. DEPTH, 0) end
end

local cases = {}

-- Object k's __persist hook encodes a deep value that holds object k + 1,
-- so every hook runs inside the encoder of the hook before it.
function cases.encode_hooks(n)
  local objects = {}
  local meta = {}
  meta.__persist = function(o)
    local k = o.level
    local s = Tolvane.mar_encode(deep(DEPTH, objects[k + 1] or "bottom"))
    return function() return {level = k, s = s} end
  end
  for k = 1, n do objects[k] = setmetatable({level = k}, meta) end
  local s = Tolvane.mar_encode(deep(DEPTH, objects[1]))
  -- Each rebuilt object carries the string its hook made: decode them in turn.
  local found = 0
  while true do
    local depth, leaf = walk(Tolvane.mar_decode(s))
    check_depth(depth)
    if leaf == "bottom" then break end
    found = found + 1
    if leaf.level ~= found then error("object " .. tostring(leaf.level) .. " where " .. found .. " belongs", 0) end
    s = leaf.s
  end
  return string.format("levels=%d depth=%d", found, DEPTH)
end

-- Object k's hook clones a deep value that holds object k + 1, checks the
-- copy and returns a closure that rebuilds a summary of it.
function cases.clone_hooks(n)
  local objects = {}
  local meta = {}
  meta.__persist = function(o)
    local k = o.level
    local depth, leaf = walk(Tolvane.mar_clone(deep(DEPTH, objects[k + 1] or "bottom")))
    check_depth(depth)
    local below = leaf == "bottom" and 0 or leaf.below + 1
    return function() return {level = k, below = below} end
  end
  for k = 1, n do objects[k] = setmetatable({level = k}, meta) end
  local depth, leaf = walk(Tolvane.mar_clone(deep(DEPTH, objects[1])))
  check_depth(depth)
  if leaf.level ~= 1 then error("the top object came back as level " .. tostring(leaf.level), 0) end
  return string.format("levels=%d depth=%d", leaf.below + 1, DEPTH)
end

-- Both at once: object k's hook clones a deep value holding object k + 1,
-- and the closure each hook returns decodes a deep string when the clone
-- rebuilds it, so decodes run inside the decode of a clone inside every
-- hook's encode.
function cases.mixed_hooks(n)
  local inner = Tolvane.mar_encode(deep(DEPTH, "inner"))
  local objects = {}
  local meta = {}
  meta.__persist = function(o)
    local k = o.level
    local depth, leaf = walk(Tolvane.mar_clone(deep(DEPTH, objects[k + 1] or "bottom")))
    check_depth(depth)
    if leaf ~= "bottom" then check_depth(leaf.inner_depth) end
    local below = leaf == "bottom" and 0 or leaf.below + 1
    local s = inner
    return function()
      local t, d = require("Tolvane").mar_decode(s), 1
      while t[1] ~= nil do t, d = t[1], d + 1 end
      return {level = k, below = below, inner_depth = t.leaf == "inner" and d or -1}
    end
  end
  for k = 1, n do objects[k] = setmetatable({level = k}, meta) end
  local depth, leaf = walk(Tolvane.mar_clone(deep(DEPTH, objects[1])))
  check_depth(depth)
  check_depth(leaf.inner_depth)
  if leaf.level ~= 1 then error("the top object came back as level " .. tostring(leaf.level), 0) end
  return string.format("levels=%d depth=%d", leaf.below + 1, DEPTH)
end

-- Strings made one level at a time, each holding the one before inside a
-- persisted object whose rebuilding closure decodes it: decoding the last
-- nests every decode inside the one before.
function cases.decode_closures(n)
  local meta = {}
  meta.__persist = function(o)
    local s = o.s
    return function() return require("Tolvane").mar_decode(s) end
  end
  local s = Tolvane.mar_encode(deep(DEPTH, "bottom"))
  for _ = 1, n do
    s = Tolvane.mar_encode(deep(DEPTH, setmetatable({s = s}, meta)))
  end
  local v = Tolvane.mar_decode(s)
  local found = 0
  while true do
    local depth, leaf = walk(v)
    check_depth(depth)
    if leaf == "bottom" then break end
    found = found + 1
    v = leaf
  end
  return string.format("levels=%d depth=%d", found, DEPTH)
end

-- The small-value shape: a chain of `n` calls, each of which the one
-- before started from inside a hook or a rebuilding function, every value
-- a table or two. The chain is longer than any interpreter lets calls nest,
-- so it ends in a Lua error at the limit (the runtime's or Tolvane's "C
-- stack overflow"), never in a crash; a short one comes back whole.

-- Object k's hook encodes object k + 1 (clones it, with clone = true).
local function hook_chain(n, clone)
  local meta = {}
  local reached = 0
  meta.__persist = function(o)
    local k = o.level
    if k > reached then reached = k end
    local T = require "Tolvane"
    if k < n then
      local next_object = setmetatable({level = k + 1}, meta)
      if clone then T.mar_clone({next_object}) else T.mar_encode({next_object}) end
    end
    return function() return {level = k} end
  end
  local v
  if clone then
    v = Tolvane.mar_clone({setmetatable({level = 1}, meta)})
  else
    v = Tolvane.mar_decode(Tolvane.mar_encode({setmetatable({level = 1}, meta)}))
  end
  if v[1].level ~= 1 or reached ~= n then error("the chain ended at " .. reached .. " of " .. n, 0) end
  return string.format("levels=%d depth=1", reached)
end

function cases.encode_chain(n) return hook_chain(n, false) end
function cases.clone_chain(n) return hook_chain(n, true) end

-- One small string whose persisted object's rebuilding function decodes the
-- same string again, through globals (a rebuilt function keeps copies of
-- its upvalues, not the variables): n decodes, each inside the one before.
function cases.decode_chain(n)
  local meta = {}
  meta.__persist = function()
    return function()
      CHAIN_NEST = CHAIN_NEST + 1
      if CHAIN_NEST > CHAIN_DEEPEST then CHAIN_DEEPEST = CHAIN_NEST end
      local v = CHAIN_NEST < CHAIN_LEVELS and require("Tolvane").mar_decode(CHAIN_STRING) or {}
      CHAIN_NEST = CHAIN_NEST - 1
      return v
    end
  end
  CHAIN_NEST, CHAIN_DEEPEST, CHAIN_LEVELS = 0, 0, n
  CHAIN_STRING = Tolvane.mar_encode({setmetatable({}, meta)})
  local v = Tolvane.mar_decode(CHAIN_STRING)
  if type(v) ~= "table" or CHAIN_DEEPEST ~= n then error("the chain ended at " .. CHAIN_DEEPEST .. " of " .. n, 0) end
  return string.format("levels=%d depth=1", CHAIN_DEEPEST)
end

-- The wraps a script puts between two calls: each level's hook (or
-- rebuilding function) makes the next call through one of them. The
-- promise of the C stack check is one wrap per level, on the smallest
-- thread stack the manual names. They live in globals: a rebuilt function
-- keeps copies of its upvalues, and a copy of a C function cannot be made.
WRAPS = {
  pcall = function(f)
    local ok, err = pcall(f)
    if not ok then error(err, 0) end
  end,
  -- A handler that calls the module, as one that logs the error would.
  xpcall = function(f)
    local ok, err = xpcall(f, function(m)
      require("Tolvane").mar_encode(m)
      return m
    end)
    if not ok then error(err, 0) end
  end,
  gsub = function(f) string.gsub("x", "x", function() f() end) end,
  sort = function(f)
    local called = false
    table.sort({2, 1}, function(a, b)
      if not called then
        called = true
        f()
      end
      return a < b
    end)
  end,
  coroutine = function(f)
    local co = coroutine.create(f)
    local ok, err = coroutine.resume(co)
    if not ok then error(err, 0) end
  end,
}

-- Object k's hook encodes (or clones) object k + 1 through the wrap, or
-- with clone, the rebuilding function of object k clones object k + 1
-- through it.
local function wrapped_chain(n, wrap, clone)
  WRAP_META, WRAP, WRAP_LEVELS, WRAP_REACHED = {}, WRAPS[wrap], n, 0
  if clone then
    WRAP_META.__persist = function(o)
      local k = o.level
      return function()
        if k > WRAP_REACHED then WRAP_REACHED = k end
        local copy = {level = k}
        if k < WRAP_LEVELS then
          WRAP(function() copy.below = require("Tolvane").mar_clone(setmetatable({level = k + 1}, WRAP_META)) end)
        end
        return copy
      end
    end
    local v = Tolvane.mar_clone(setmetatable({level = 1}, WRAP_META))
    if v.level ~= 1 or WRAP_REACHED ~= n then error("the chain ended at " .. WRAP_REACHED .. " of " .. n, 0) end
  else
    WRAP_META.__persist = function(o)
      local k = o.level
      if k > WRAP_REACHED then WRAP_REACHED = k end
      if k < WRAP_LEVELS then
        WRAP(function() Tolvane.mar_encode(setmetatable({level = k + 1}, WRAP_META)) end)
      end
      return function() return {level = k} end
    end
    local v = Tolvane.mar_decode(Tolvane.mar_encode(setmetatable({level = 1}, WRAP_META)))
    if v.level ~= 1 or WRAP_REACHED ~= n then error("the chain ended at " .. WRAP_REACHED .. " of " .. n, 0) end
  end
  return string.format("levels=%d depth=1", WRAP_REACHED)
end

for _, wrap in ipairs({"pcall", "xpcall", "gsub", "sort", "coroutine"}) do
  cases[wrap .. "_encode_chain"] = function(n) return wrapped_chain(n, wrap, false) end
  cases[wrap .. "_clone_chain"] = function(n) return wrapped_chain(n, wrap, true) end
end

-- An error handler that calls the module and meets an error there. PUC Lua
-- calls the handler again for every error raised inside it, on top of the
-- frame that raised, until its limit of nested C calls: the chain of
-- handlers must end in an error (xpcall's false), not in a crash.
local HANDLER_CALLS = {
  raising_hook = function()
    Tolvane.mar_encode(setmetatable({}, {__persist = function() error("the hook fails") end}))
  end,
  hook_without_function = function()
    Tolvane.mar_encode(setmetatable({}, {__persist = function() return 1 end}))
  end,
  bad_string = function() Tolvane.mar_decode("not a marshal string") end,
  bad_value = function() Tolvane.pack(print) end,
}
for name, call in pairs(HANDLER_CALLS) do
  cases["handler_" .. name] = function()
    local handled = 0
    local ok, err = xpcall(function() error("the first error") end, function(m)
      handled = handled + 1
      call()
      return m
    end)
    if ok then error("xpcall succeeded", 0) end
    return string.format("levels=1 depth=1 handled=%d error=%s", handled, tostring(err))
  end
end

-- The deepest value pack accepts.
local function block_depth()
  for depth = 64, 1, -1 do
    local ok, chain = pcall(Tolvane.pack, deep(depth, 0))
    if ok then
      Tolvane.unpack(chain)
      return depth
    end
  end
end

-- Finalizers that decode: each __gc re-enables the collector (Lua 5.1 and
-- LuaJIT hold it back while a finalizer runs), so the decoder's first
-- allocations run the next pending finalizer inside it, and so on down.
-- Finalizers still pending when the case ends (after an error) are disarmed:
-- at exit the interpreter may unload the module before it runs them.
local disarmed = false
-- The decodes that have not run yet, by key: after an error they are run
-- once at the end, outside any finalizer, so that every chain is unpacked
-- (a chain nobody unpacks is never freed; the sanitized build's leak check
-- would report it).
local undecoded = {}

local function block_gc(n, decode_one)
  local depth = block_depth()
  local nest, deepest, done = 0, 0, 0
  local finalizers = {}
  for k = 1, n do
    local decode = decode_one(deep(depth, k))
    undecoded[k] = decode
    finalizers[k] = function()
      if disarmed then return end
      nest = nest + 1
      if nest > deepest then deepest = nest end
      collectgarbage("restart")
      undecoded[k] = nil
      local got, leaf = walk(decode())
      if got ~= depth or leaf ~= k then error("finalizer " .. k .. " decoded a wrong value", 0) end
      done = done + 1
      nest = nest - 1
    end
  end
  -- Enough work for the top-level decode that a collection ends inside it.
  local wide = {}
  for i = 1, 2000 do wide[i] = deep(depth - 1, i) end
  local top = decode_one(wide)
  undecoded.top = top
  collectgarbage("collect")
  collectgarbage("setpause", 100)
  for k = 1, n do
    local p = newproxy(true)
    getmetatable(p).__gc = finalizers[k]
  end
  undecoded.top = nil
  local copy = top()
  if #copy ~= #wide then error("the top-level value lost items", 0) end
  collectgarbage("collect")
  if done ~= n then error(done .. " of " .. n .. " finalizers decoded", 0) end
  return string.format("levels=%d depth=%d nested=%d", done, depth, deepest)
end

function cases.unpack_gc(n)
  return block_gc(n, function(value)
    local chain = Tolvane.pack(value)
    return function() return (Tolvane.unpack(chain)) end
  end)
end

-- The same with every chain too long for unpack to copy (longer than
-- BLK_UNPACK_COPY_BYTES): each is read in place, under unpack's protected
-- call.
function cases.unpack_long_gc(n)
  local filler = string.rep("f", 600)
  return block_gc(n, function(value)
    local chain = Tolvane.pack(value, filler)
    return function() return (Tolvane.unpack(chain)) end
  end)
end

-- The flat buffers, freed at the end where LuaJIT's FFI can call free (no
-- Lua function frees one; under PUC Lua they stay allocated until the
-- process ends, which the sanitized build's leak check is told about).
local flats = {}
function cases.deserialize_gc(n)
  return block_gc(n, function(value)
    local chain = Tolvane.pack(value)
    local flat = Tolvane.serialize(chain)
    flats[#flats + 1] = flat
    Tolvane.unpack(chain)
    return function() return (Tolvane.deserialize(flat)) end
  end)
end

local run = cases[case]
if not run or not levels then
  io.stderr:write("usage: cases.lua CASE LEVELS\n")
  os.exit(2)
end
local ok, result = pcall(run, levels)
disarmed = true
collectgarbage("collect")
for _, decode in pairs(undecoded) do pcall(decode) end
if type(jit) == "table" and #flats > 0 then
  local ffi = require "ffi"
  ffi.cdef "void free(void *);"
  for _, flat in ipairs(flats) do ffi.C.free(flat) end
end
if ok then
  print("result " .. result)
else
  print("error " .. tostring(result))
end
io.stdout:flush()
