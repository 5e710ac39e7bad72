-- The decoders re-entered from finalizers on a small C stack: a child
-- interpreter of the same kind runs with `ulimit -s 1024` (the 1 MiB stacks
-- that hosts give their threads), and a __gc handler that runs while unpack
-- or deserialize decodes calls both decoders again on deep values, arming
-- the next handler and forcing a collection, nested as deep as the
-- interpreter lets finalizers nest. Every run must end in results or a Lua
-- error, never a signal.
local H = require "harness"
local S = require "test_support"

-- Pending finalizers, each of which nests inside the one before. Lua 5.1
-- ends the nesting itself with "C stack overflow" at about 200 C levels.
-- LuaJIT bounds nothing and nests until the C stack runs out, so it gets as
-- many as fit with the decoders' frames at every level: 300 (a decoder
-- whose frames grew with nesting ran out at about 250 on a 1 MiB stack).
local PROXIES = type(jit) == "table" and 300 or 1000

-- The child: runs one scenario and prints what it ended in.
local function child(decoder)
  local Tolvane = require "Tolvane"
  -- The deepest value that pack writes: 33 nested tables, the innermost
  -- empty. (Deeper streams, up to the decoders' 64 levels, cannot be made
  -- from Lua; the C++ test host runs those.)
  local deep = {}
  for _ = 2, 33 do deep = {deep, x = "level"} end
  local deep_chain = Tolvane.pack(deep)
  local deep_flat = Tolvane.serialize(deep_chain)
  Tolvane.unpack(deep_chain)
  -- A value large enough that the collector finishes a cycle while it is
  -- decoded.
  local wide = {}
  for i = 1, 20000 do wide[i] = {i, tostring(i)} end
  local wide_chain = Tolvane.pack(wide)
  local wide_flat = Tolvane.serialize(wide_chain)
  wide = nil

  -- Every handler lets the collector step again (a finalizer runs with
  -- steps held off) and decodes: the next pending finalizer then runs from
  -- inside that decoder, at the depth where it makes a table.
  local inside, ran_inside, open, nesting, disarmed = false, false, 0, 0, false
  local function handler()
    if disarmed then return end
    if open == 0 then ran_inside = inside end
    open = open + 1
    if open > nesting then nesting = open end
    collectgarbage("restart")
    local a = Tolvane.deserialize(deep_flat)
    local b = Tolvane.unpack(Tolvane.pack(deep))
    assert(a[1][1][1].x == "level" and b[1][1][1].x == "level")
    open = open - 1
  end

  -- The proxies are garbage from the start; the collector, held off while
  -- they are made, then starts at once and does a lot at each step.
  collectgarbage()
  collectgarbage("stop")
  for _ = 1, PROXIES do getmetatable(newproxy(true)).__gc = handler end
  collectgarbage("setpause", 1)
  collectgarbage("setstepmul", 1000)
  collectgarbage("restart")
  inside = true
  local ok, result
  if decoder == "unpack" then
    ok, result = pcall(Tolvane.unpack, wide_chain)
  else
    ok, result = pcall(Tolvane.deserialize, wide_flat)
  end
  inside = false
  collectgarbage("setpause", 200)
  collectgarbage("setstepmul", 200)
  if ok then
    assert(#result == 20000 and result[20000][2] == "20000", "results")
  end
  print(string.format("ended %s inside %s nesting %d", ok and "results" or ("error " .. tostring(result)),
                      tostring(ran_inside), nesting))
  -- Finalizers still pending would decode the buffers after they are freed.
  disarmed = true
  collectgarbage()
  if decoder ~= "unpack" then pcall(Tolvane.unpack, wide_chain) end
  S.free_flat(deep_flat)
  S.free_flat(wide_flat)
end

-- The child returns from the chunk: the interpreter closes its state.
if arg[1] == "child" then
  child(arg[2])
  return
end

local script = arg[0]
-- 1 MiB unless TOLVANE_STACK_KIB says otherwise, as for tests/stack (the
-- sanitized build of make test-asan gives its larger frames 4 MiB).
local stack_kib = tonumber(os.getenv("TOLVANE_STACK_KIB")) or 1024

for _, decoder in ipairs({"unpack", "deserialize"}) do
  H.case(decoder .. " re-entered from finalizers on a " .. stack_kib .. " KiB stack ends without a signal", function()
    local command = string.format("sh -c 'ulimit -s %d && %s %s child %s; echo \"exit $?\"' 2>&1",
                                  stack_kib, H.interpreter, script, decoder)
    local pipe = assert(io.popen(command))
    local out = pipe:read("*a")
    pipe:close()
    H.truthy(out:match("\nexit 0\n$"), "the child exits normally: " .. out)
    local inside, nesting = out:match("ended .- inside (%a+) nesting (%d+)")
    H.eq(inside, "true", "the first finalizer runs while " .. decoder .. " decodes: " .. out)
    H.truthy(tonumber(nesting) > 10, "finalizers nest: " .. out)
  end)
end

H.finish("block_reentry")
