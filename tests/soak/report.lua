-- Writes docs/soak.md from the files of a soak run.
--   lua5.1 report.lua SOAKDIR OUT.md INTERPRETER...
local dir, out = arg[1], arg[2]
local interpreters = {}
for i = 3, #arg do interpreters[#interpreters + 1] = arg[i] end

local function read(path)
  local f = io.open(path)
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local function rows(path)
  local t = {}
  for line in assert(read(path), "no " .. path):gmatch("[^\n]+") do
    local s, r, h, m = line:match("^([%d.]+)\t(%d+)\t([%d.]+)\t(%d+)$")
    if s then t[#t + 1] = {tonumber(s), tonumber(r), tonumber(h), tonumber(m)} end
  end
  return t
end

local o = {}
local function w(s, ...)
  if select("#", ...) > 0 then s = string.format(s, ...) end
  o[#o + 1] = s
end

w("# Soak run")
w("")
w("`make soak` runs `tests/soak/soak.lua` for `SOAK_SECONDS` under each")
w("interpreter at once, in the small host of `tests/soak/lua_host.cpp` (it loads")
w("`Tolvane.so` through `require`, frees flat buffers, turns bytes into flat")
w("buffers and chains, and can make the Lua allocator refuse). Every round")
w("calls all nine functions: round trips of every kind of value through")
w("`pack`/`append`/`unpack`, `serialize`/`deserialize` (twice per buffer) and")
w("`dump`; `mar_encode`/`mar_decode`/`mar_clone` of a graph with cycles, shared")
w("tables, a closure with upvalues, constants and a `__persist` hook. Error paths")
w("every round: truncated and damaged bytes as flat buffers, as chains and as")
w("marshal strings; every argument and value error of both streams; a hook")
w("that raises, a hook that returns no function, a rebuilding closure that")
w("raises. Every eighth round the Lua heap is limited to a little more than it")
w("holds while `unpack`, `deserialize`, `mar_encode`, `mar_decode` and")
w("`mar_clone` work on a 3000-record table: each ends in its value or a memory")
w("error. `make soak-smoke` (CI) is the same for `SOAK_SMOKE_SECONDS`.")
w("")
w("About 120 times per run the script collects twice and samples")
w("`collectgarbage(\"count\")` and the resident set size. **Flat** means: leaving")
w("out the first tenth of the samples (warm-up), the highest sample of the last")
w("quarter is at most 1 % plus 32 KiB (Lua heap) or 512 KiB (RSS) above the")
w("highest of the first quarter. `make soak-leak-check` shows that the check")
w("catches a leak: it runs the smoke soak with one leaked one-block chain per")
w("round (C heap, seen by the RSS) and with one leaked table per round (seen by")
w("both), and requires both runs to fail.")
w("")
w("## Last run")
w("")
for _, lua in ipairs(interpreters) do
  local summary = (read(dir .. "/soak-" .. lua .. ".txt") or "(no summary)"):gsub("\n%s*", "; "):gsub("[;%s]+$", "")
  w("- `%s`: %s", lua, summary)
end
w("")
w("![Lua heap and RSS during the soak run](soak.png)")
w("")
local all = {}
for _, lua in ipairs(interpreters) do all[lua] = rows(dir .. "/soak-" .. lua .. ".tsv") end
local header, rule = "| sample |", "|---:|"
for _, lua in ipairs(interpreters) do
  header = header .. string.format(" %s s | %s rounds | %s Lua heap KiB | %s RSS KiB |", lua, lua, lua, lua)
  rule = rule .. "---:|---:|---:|---:|"
end
w("%s", header)
w("%s", rule)
local n = #all[interpreters[1]]
local step = math.max(1, math.floor(n / 12))
for k = 1, n, step do
  local line = string.format("| %d |", k)
  for _, lua in ipairs(interpreters) do
    local r = all[lua][k]
    if r then
      line = line .. string.format(" %.1f | %d | %.0f | %d |", r[1], r[2], r[3], r[4])
    else
      line = line .. " | | | |"
    end
  end
  w("%s", line)
end
local leak = read(dir .. "/leak-check.txt")
if leak then
  w("")
  w("## Deliberate leaks (`make soak-leak-check`)")
  w("")
  w("```")
  w("%s", (leak:gsub("%s+$", "")))
  w("```")
end
local stack = read(dir .. "/stack-per-level.md")
if stack then
  w("")
  w("## C stack per level of a value (`make stack-per-level`)")
  w("")
  w("Measured by the host, which paints the stack below its frame and looks for")
  w("the deepest byte a call wrote: the bytes for a value `high` levels deep")
  w("minus those for `low` levels, divided by the difference (tables in tables;")
  w("the block stream takes at most 32).")
  w("")
  w("%s", (stack:gsub("%s+$", "")))
end
w("")
local f = assert(io.open(out, "w"))
f:write(table.concat(o, "\n"))
f:close()
