-- Re-entrant encodes and decodes on a small C stack: a case of cases.lua at
-- growing nesting levels, each in a child process of the same interpreter
-- whose C stack is limited to STACK_KIB KiB (TOLVANE_STACK_KIB when set and
-- no THREAD_HOST is given, else the argument, else 1024; "unlimited" shows
-- what the cases give with room).
--   INTERP test_reentrancy.lua CASE [STACK_KIB] [THREAD_HOST]
-- With THREAD_HOST (tests/stack/thread_host.cpp, linked with the same Lua),
-- the child runs the case on a thread of its own whose stack is STACK_KIB,
-- as a host's worker thread would, instead of on a main thread limited by
-- ulimit. A child may end in a correct result or in a Lua error that names
-- a limit; a signal, another error or a wrong result fails.
local case = arg[1]
local interpreter = arg[-1]
local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
local thread_host = arg[3]
-- TOLVANE_STACK_KIB is ulimit's: a thread host's rows keep their size.
local stack_kib = (not thread_host and os.getenv("TOLVANE_STACK_KIB")) or arg[2] or "1024"
-- Deep values nested a few hundred times; small values nested 20000 times,
-- far past every interpreter's limit (and once, which must come back whole).
local chain = case:match("_chain$") ~= nil
local handler = case:match("^handler_") ~= nil
local LEVELS = handler and {1} or chain and {1, 20000} or {1, 8, 32, 64, 128, 250}
local MARSHAL_DEPTH = chain and 1 or 250
local BLOCK_DEPTH = 32   -- what pack lets a value nest to

-- The errors an interpreter or Tolvane raises when a limit is reached.
local KNOWN_ERRORS = {
  "C stack overflow",
  "stack overflow",
  "error in error handling",
  "value too deep to encode %(current limit is 256 levels%)",
  "marshal string nested too deep %(limit is 256 levels%)",
  "serialize stream nested too deep %(limit is 64 levels%)",
  "not enough memory",
}

local function known_error(text)
  for _, pattern in ipairs(KNOWN_ERRORS) do
    if text:find(pattern) then return true end
  end
  return false
end

local function shell_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- Runs one child; returns its output and how it ended ("exit N" or "signal N").
local function run_child(levels)
  local command
  if thread_host then
    command = string.format("exec %s %s %s %s %d", shell_quote(thread_host), stack_kib,
                            shell_quote(here .. "/cases.lua"), case, levels)
  else
    command = string.format("ulimit -s %s && exec %s %s %s %d", stack_kib, shell_quote(interpreter),
                            shell_quote(here .. "/cases.lua"), case, levels)
  end
  local pipe = assert(io.popen("sh -c " .. shell_quote(command) .. " 2>&1; echo \"status $?\""))
  local out = pipe:read("*a")
  pipe:close()
  local status = tonumber(out:match("status (%d+)%s*$"))
  out = out:gsub("status %d+%s*$", "")
  -- sh reports a child killed by signal s as 128 + s.
  if status and status > 128 then return out, "signal " .. (status - 128) end
  return out, "exit " .. tostring(status)
end

local function result_is_right(line, levels)
  if handler then
    -- The chain of handlers ended, and in an error of a limit.
    local err = line:match("^result levels=1 depth=1 handled=%d+ error=(.*)$")
    return err ~= nil and known_error(err)
  end
  if case:match("_gc$") then
    local got, depth, nested = line:match("^result levels=(%d+) depth=(%d+) nested=(%d+)$")
    if not got then return false end
    got, depth, nested = tonumber(got), tonumber(depth), tonumber(nested)
    -- Every finalizer decoded, and they did run inside one another.
    return got == levels and depth >= BLOCK_DEPTH and (levels == 1 or nested > 1)
  end
  local got, depth = line:match("^result levels=(%d+) depth=(%d+)$")
  return tonumber(got) == levels and tonumber(depth) == MARSHAL_DEPTH
end

local failures = 0
for _, levels in ipairs(LEVELS) do
  local out, ending = run_child(levels)
  local line = out:match("[^\n]*") or ""
  local verdict
  if ending ~= "exit 0" and ending ~= "exit 1" then
    verdict = "FAIL (ended by " .. ending .. ")"
  elseif line:match("^result ") then
    verdict = result_is_right(line, levels) and "ok" or "FAIL (wrong result)"
  elseif known_error(out) then
    verdict = "ok (a Lua error)"
  else
    verdict = "FAIL (unexpected output)"
  end
  print(string.format("%s %s levels=%d stack=%s KiB%s: %s: %s", (thread_host or interpreter):match("[^/]*$"),
                      case, levels, stack_kib, thread_host and " (thread)" or "", verdict,
                      (out:gsub("\n+$", ""):gsub("\n", " | "))))
  if verdict:match("^FAIL") then failures = failures + 1 end
end
if failures > 0 then
  print(failures .. " nesting level(s) failed")
  os.exit(1)
end
