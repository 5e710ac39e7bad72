-- The doc test must fail, naming the file and line, whenever an example's
-- shown output is not what it prints; and pass an example that matches.
-- Runs run_doc_tests.lua on the two fixtures of tests/docs/fixtures.
local here = (arg[0]:match("^(.*)[/\\]") or ".")
local runner = here .. "/run_doc_tests.lua"
local fixtures = here .. "/fixtures/"

local words = {}
local first = -1
while arg[first - 1] do first = first - 1 end
for i = first, -1 do words[#words + 1] = "'" .. arg[i] .. "'" end
local interpreter = table.concat(words, " ")

local function run(file)
  local pipe = assert(io.popen(("%s '%s' '%s' 2>&1; echo \"exit=$?\""):format(interpreter, runner, fixtures .. file)))
  local output = pipe:read("*a")
  pipe:close()
  return output, tonumber(output:match("exit=(%d+)%s*$"))
end

local failed = false
local function check(what, ok, output)
  print((ok and "ok   " or "FAIL ") .. what)
  if not ok then
    failed = true
    print(output)
  end
end

local output, status = run("matching.md")
check("an example that matches passes", status == 0, output)
check("a no-run block is listed as not run, with why",
      output:find("not run [^\n]*matching%.md:19 %(```lua no%-run: marked no%-run%)") ~= nil, output)
check("a text block is listed as not run, with why",
      output:find("not run [^\n]*matching%.md:23 %(```text: not Lua%)") ~= nil, output)
check("only a block that runs elsewhere is listed as skipped", not output:find("skip [^\n]*matching%.md:%d+ %(```text"), output)
if type(jit) == "table" then
  check("a LuaJIT block runs under LuaJIT", output:find("ok   [^\n]*matching%.md:27\n") ~= nil, output)
else
  check("a LuaJIT block is skipped elsewhere, with why",
        output:find("skip [^\n]*matching%.md:27 %(```lua luajit: LuaJIT only%)") ~= nil, output)
end

output, status = run("mismatching.md")
check("examples that do not match fail the run", status == 1, output)
-- Each fault names the Markdown line of the shown output that differs.
local faults = {
  {"wrong printed value", 'mismatching%.md:4: shown "3", but the example printed "2"'},
  {"wrong dump bytes", 'mismatching%.md:10: shown "01", but the example printed "09"'},
  {"wrong error text", 'mismatching%.md:14: shown "error: example%.lua:1: bad header", but the example printed "error: example%.lua:1: bad magic"'},
  {"wrong error position", 'mismatching%.md:18: shown "error: example%.lua:2: bad magic", but the example printed "error: example%.lua:1: bad magic"'},
  {"output that is not shown", 'mismatching%.md:21: the example prints lines after its last shown output: not shown'},
  {"an error that is not shown", 'mismatching%.md:25: the example raised an error that it does not show: [^\n]*mismatching%.md:26: bad magic'},
  {"output of the other interpreter", type(jit) == "table" and 'mismatching%.md:32: shown "nil", but the example printed "table"'
                                                           or 'mismatching%.md:31: shown "table", but the example printed "nil"'},
}
for _, f in ipairs(faults) do
  check(f[1] .. " is reported at its line", output:find(f[2]) ~= nil, output)
end

-- Success returns from the chunk: the interpreter closes the Lua state.
if failed then os.exit(1, true) end
