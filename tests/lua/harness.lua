-- A small test harness shared by the Lua test scripts: named cases, deep
-- equality, exact error texts, and a closing line "N passed, N failed".
local H = {}

local passed, failed = 0, 0
local interpreter = arg and arg[-1] or "lua5.1"

H.interpreter = interpreter
H.is_luajit = type(jit) == "table"

-- Frees a flat buffer of serialize: the host owns it and no Lua function
-- frees it. LuaJIT's FFI calls the C library's free; PUC Lua has no way to,
-- and its buffers stay allocated to the end of the process (the sanitized
-- test build tells LeakSanitizer about exactly that allocation site under
-- lua5.1: tests/sanitize/lsan-flat-buffers.supp).
function H.free_flat(flat)
  if H.is_luajit and flat ~= nil then
    local ffi = require "ffi"
    if not H.ffi_free then
      pcall(ffi.cdef, "void free(void *);")
      H.ffi_free = ffi.C.free
    end
    H.ffi_free(flat)
  end
end

local function describe(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

local function deep_equal(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then
    -- NaN equals NaN for the purpose of round trips.
    return type(a) == "number" and type(b) == "number" and a ~= a and b ~= b
  end
  seen = seen or {}
  if seen[a] == b then return true end
  seen[a] = b
  for k, v in pairs(a) do
    if not deep_equal(v, b[k], seen) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end
H.deep_equal = deep_equal

function H.eq(actual, expected, what)
  if not deep_equal(actual, expected) then
    error((what or "value") .. ": expected " .. describe(expected) .. ", got " .. describe(actual), 2)
  end
end

function H.truthy(v, what)
  if not v then error((what or "condition") .. " does not hold", 2) end
end

-- The message without the "chunk:line: " position that luaL_error adds.
function H.message(err)
  err = tostring(err)
  return (err:gsub("^[^:]*:%d+: ", ""))
end

-- Calls fn(...) and checks that it raises exactly `expected`.
function H.raises(expected, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("expected the error " .. describe(expected) .. ", but the call succeeded", 2) end
  if H.message(err) ~= expected then
    error("expected the error " .. describe(expected) .. ", got " .. describe(H.message(err)), 2)
  end
end

function H.case(name, fn)
  local ok, err = pcall(fn)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    print("FAIL " .. name .. ": " .. tostring(err))
  end
end

-- Runs a snippet of Lua in a fresh interpreter of the same kind and returns
-- what it wrote on standard output (dump prints through the C library).
function H.stdout_of(code)
  local file = os.tmpname()
  local f = assert(io.open(file, "w"))
  f:write('local Tolvane = require "Tolvane"\n', code)
  f:close()
  local pipe = assert(io.popen(interpreter .. " " .. file))
  local out = pipe:read("*a")
  pipe:close()
  os.remove(file)
  return out
end

-- The whole of a file, in binary.
function H.read_file(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

-- Hex text of a byte string, as dump prints it: "0a 01 ".
function H.hex(bytes)
  return (bytes:gsub(".", function(c) return string.format("%02x ", c:byte()) end))
end

-- The script's last statement. When every case passed it returns, and the
-- interpreter closes its Lua state as a script ends: every __gc runs, and
-- what is left for LeakSanitizer (make test-asan) is what nothing freed, not
-- what a live state, or a stale slot of its stack, still pointed to. A
-- failure exits with status 1; os.exit(code, true) closes the state first
-- under LuaJIT (PUC Lua 5.1 ignores the second argument).
function H.finish(name)
  print(string.format("%s: %d passed, %d failed", name, passed, failed))
  if failed > 0 then os.exit(1, true) end
end

return H
