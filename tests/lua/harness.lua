-- A small test harness shared by the Lua test scripts: named cases, checks
-- with exact error texts, cases skipped with the reason, and a closing line
-- "N passed, N failed" (", N skipped" when some were). Deep
-- equality and the other helpers are test_support's (tests/support/), and a
-- script calls them there, by their one name.
local S = require "test_support"
local H = {}

local passed, failed, skipped = 0, 0, 0
local interpreter = arg and arg[-1] or "lua5.1"

H.interpreter = interpreter

local describe = S.describe

function H.eq(actual, expected, what)
  local ok, why = S.same(actual, expected, what)
  if not ok then
    error((what or "value") .. ": expected " .. describe(expected) .. ", got " .. describe(actual) .. " (" .. why .. ")",
          2)
  end
end

function H.truthy(v, what)
  if not v then error((what or "condition") .. " does not hold", 2) end
end

-- Calls fn(...) and checks that it raises exactly `expected`.
function H.raises(expected, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("expected the error " .. describe(expected) .. ", but the call succeeded", 2) end
  if S.message(err) ~= expected then
    error("expected the error " .. describe(expected) .. ", got " .. describe(S.message(err)), 2)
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

-- A case that cannot run here, with why: one line "skip <name>: <why>",
-- which make test's summary lists.
function H.skip(name, why)
  skipped = skipped + 1
  print("skip " .. name .. ": " .. why)
end

-- Runs a snippet of Lua in a fresh interpreter of the same kind and returns
-- what it wrote on standard output (dump prints through the C library).
function H.stdout_of(code)
  local file = os.tmpname()
  S.write_file(file, 'local Tolvane = require "Tolvane"\n' .. code)
  local pipe = assert(io.popen(interpreter .. " " .. file))
  local out = pipe:read("*a")
  pipe:close()
  os.remove(file)
  return out
end

-- The script's last statement. When every case passed it returns, and the
-- interpreter closes its Lua state as a script ends: every __gc runs, and
-- what is left for LeakSanitizer (make test-asan) is what nothing freed, not
-- what a live state, or a stale slot of its stack, still pointed to. A
-- failure exits with status 1; os.exit(code, true) closes the state first
-- under LuaJIT (PUC Lua 5.1 ignores the second argument).
function H.finish(name)
  print(string.format("%s: %d passed, %d failed", name, passed, failed) ..
        (skipped > 0 and string.format(", %d skipped", skipped) or ""))
  if failed > 0 then os.exit(1, true) end
end

return H
