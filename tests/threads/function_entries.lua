-- Marshal strings holding Lua functions, written by one interpreter and read
-- by another (make test-luajit2 pairs Debian's LuaJIT, OpenResty's LuaJIT
-- branch and PUC Lua 5.1).
--
--   lua function_entries.lua write FILE    functions, and what they returned here,
--                                          behind the writer's bytecode header
--   lua function_entries.lua read FILE [read|refused]
--                                          decodes them and calls them again;
--                                          fails unless the outcome is the one
--                                          given
--
-- The reader compares the bytecode header of the writer with its own (the
-- first bytes string.dump writes: the format, its version and flags). The
-- same header: every function loads and returns exactly what it returned
-- where it was written. Another header: mar_decode raises a Lua error.
local T = require "Tolvane"
local S = require "test_support"
local mode, file, expected = ...

-- OpenResty's branch calls itself LuaJIT 2.1.0-beta3 too; table.isempty is
-- one of its own additions.
local function interpreter()
  if not jit then return _VERSION end
  return jit.version .. (pcall(require, "table.isempty") and " (OpenResty)" or "")
end

local function header()
  return string.dump(function() end):sub(1, 5)
end

-- Functions that between them reach most of the bytecode: arithmetic on
-- number constants of every kind, loops, closures and upvalues, varargs,
-- table constructors, strings, calls, protected calls and coroutines.
local function functions()
  local base, name = 7, "entry"
  local fns = {}
  fns.arithmetic = function()
    local a, b = base * 3 + 0.5, -base
    return a * b - a / 4 + a % 3 - b ^ 2 + 2 ^ 53 - 1e300 / 1e299 + (-0.0) + 65536 * 65536
  end
  fns.loops = function()
    local sum = 0
    for i = 1, 100 do sum = sum + i * base end
    for i = 10, 1, -3 do sum = sum - i end
    local n = 0
    while n < 5 do n = n + 1 end
    repeat n = n * 2 until n > 100
    return sum + n
  end
  fns.closures = function()
    local count = 0
    local function step(k) count = count + k return count end
    local made = {}
    for i = 1, 4 do made[i] = function() return i * base + step(i) end end
    local total = 0
    for i = 1, 4 do total = total + made[i]() end
    return total + count
  end
  fns.varargs = function()
    local function pick(...) return select("#", ...), select(2, ...), ... end
    local n, second, first = pick(base, "b", nil, false)
    return n .. tostring(second) .. tostring(first) .. select("#", unpack({1, 2, 3}))
  end
  fns.tables = function()
    local t = {1, 2, 3, base, x = "y", [2.5] = true, nested = {deep = {name}}}
    table.insert(t, 5)
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = tostring(k) end
    table.sort(keys)
    local sum = 0
    for _, v in ipairs(t) do sum = sum + v end
    return table.concat(keys, ",") .. "|" .. sum .. "|" .. #t .. t.nested.deep[1]
  end
  fns.strings = function()
    local s = name .. "\0\1\255" .. string.rep("ab", 3)
    local upper = s:upper():gsub("%z", "<0>")
    return string.format("%s %d %q %5.2f", upper, #s, "a\nb", base / 3) .. (("x" < "y") and "lt" or "ge")
  end
  fns.calls = function()
    local ok, err = pcall(error, {code = base})
    local ok2, msg = pcall(function() local z = nil return z.field end)
    local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)
    return tostring(ok) .. err.code .. tostring(ok2) .. type(msg) .. co(base) .. co(10)
  end
  fns.recursion = function()
    local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
    return fib(20) + math.floor(math.sqrt(base * 1000))
  end
  return fns
end

if mode == "write" then
  local fns = functions()
  local results = {}
  for key, f in pairs(fns) do results[key] = f() end
  S.write_file(file, header() .. T.mar_encode({writer = interpreter(), functions = fns, results = results}))
  return
end

assert(mode == "read", "usage: function_entries.lua write|read FILE")
local s = assert(S.read_file(file))
-- The writer's bytecode header comes first, in front of the marshal string.
local writer_header, marshal = s:sub(1, 5), s:sub(6)
local ok, value = pcall(T.mar_decode, marshal)

local me = interpreter()
local function label(h) return (S.hex(h):gsub(" ", "")) end
local outcome = writer_header == header() and "read" or "refused"
if expected and outcome ~= expected then
  error(string.format("%s: the headers %s and %s say %s, expected %s", file, label(writer_header),
                      label(header()), outcome, expected))
end
if outcome == "read" then
  if not ok then error(me .. " refused functions of its own bytecode format: " .. tostring(value)) end
  local count = 0
  for key, f in pairs(value.functions) do
    local got = f()
    local want = value.results[key]
    if not S.same(got, want) then
      error(string.format("%s: %s returned %s, %s returned %s", key, value.writer, tostring(want), me, tostring(got)))
    end
    count = count + 1
  end
  assert(count == 8, "functions missing: " .. count)
  print(string.format("read: %d functions written by %s (header %s) run under %s with the same results",
                      count, value.writer, label(writer_header), me))
else
  if ok then error(me .. " decoded functions of another bytecode format " .. label(writer_header)) end
  if type(value) ~= "string" then error("the refusal is not a message: " .. tostring(value)) end
  print(string.format("refused: header %s under %s (header %s): %s", label(writer_header), me, label(header()), value))
end
