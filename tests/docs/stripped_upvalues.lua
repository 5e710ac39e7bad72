-- What the manual says of functions stripped of their debug information
-- (Limits, "Functions without debug information"), checked the way a user
-- strips them: `luac5.1 -s` under Lua 5.1, string.dump(f, true) under LuaJIT.
-- Under Lua 5.1 string.dump ignores its second argument, which is checked too.
local Tolvane = require "Tolvane"

local is_luajit = type(jit) == "table"
local SOURCE = "local x = 5 local y = 'why' return function() return x, y end"

local failed = false
local function check(what, got, expected)
  if got ~= expected then
    failed = true
    print(("FAIL %s: expected %s, got %s"):format(what, tostring(expected), tostring(got)))
  else
    print("ok   " .. what)
  end
end

-- A chunk that makes a closure over x and y, stripped as each interpreter strips.
local function stripped_chunk()
  if is_luajit then return assert(loadstring(string.dump(assert(loadstring(SOURCE)), true))) end
  local source_file, bytecode_file = os.tmpname(), os.tmpname()
  require("test_support").write_file(source_file, SOURCE)
  local status = os.execute(("luac5.1 -s -o '%s' '%s'"):format(bytecode_file, source_file))
  os.remove(source_file)
  check("luac5.1 -s runs", status, 0)
  local chunk = assert(loadfile(bytecode_file))
  os.remove(bytecode_file)
  return chunk
end

local f = stripped_chunk()()
check("the stripped closure itself sees x", (f()), 5)
local copy = Tolvane.mar_clone(f)
local x, y = copy()
if is_luajit then
  -- Upvalues keep an empty name, so they are written.
  check("debug.getupvalue names the upvalue with an empty name", (debug.getupvalue(f, 1)), "")
  check("the copy's first upvalue", x, 5)
  check("the copy's second upvalue", y, "why")
else
  -- Upvalues without names are not seen, so not written.
  check("debug.getupvalue does not see the upvalue", (debug.getupvalue(f, 1)), nil)
  check("the copy's first upvalue", x, nil)
  check("the copy's second upvalue", y, nil)
  -- string.dump(f, true) keeps the names, so the upvalues travel.
  local kept = assert(loadstring(string.dump(assert(loadstring(SOURCE)), true)))()
  check("string.dump(f, true) keeps the name", (debug.getupvalue(kept, 1)), "x")
  check("its copy's upvalue", (Tolvane.mar_clone(kept)()), 5)
end

-- Success returns from the chunk: the interpreter closes the Lua state.
if failed then os.exit(1, true) end
